// The mix's steps that place one stream's audio, apart from the samples themselves: what it keeps
// of the stream's timing, how far the stem can be written, the silence that lets a stalled
// stream's audio out, and the pass that takes the stream's audio for a stretch of stem frames.
// The capture/mix loop runs them on its streams, the placement simulation on simulated devices.
#pragma once

#include "audio/recording/stream_placement.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvel::recording {

// One stream as the mix times it, kept for the whole recording.
struct StreamTiming {
  StreamTiming(std::uint32_t device_rate, std::uint32_t recording_rate)
      : times(device_rate), placement(device_rate, recording_rate) {}

  // When each delivered frame was captured, and where the resampled audio lands in the stem.
  CaptureTimes times;
  StreamPlacement placement;
  // When the stream last delivered, on the loop's delay clock: the mix waits for a stream that did
  // within its delay.
  std::optional<std::chrono::nanoseconds> delivered_at;
  // When the mix first saw the stream, on the wall and the delay clock.
  std::optional<SteadyClock::time_point> joined_at;
  std::chrono::nanoseconds joined_delay{};
  bool stall_flushed = false;  // what it delivered before it stopped has been let out
  bool input_ended = false;    // the audio thread has ended and the ring is empty
  bool last_block_completed = false;  // its last audio has been let into the resampler

  void join(SteadyClock::time_point now, std::chrono::nanoseconds delay_now);
  // A chunk of `frames` frames came, its first captured at `captured_at`; `steps`: SampleChunk's.
  void delivered(SteadyClock::time_point captured_at, std::int64_t frames, bool steps,
                 std::chrono::nanoseconds delay_now);
  // No more chunks will come.
  void end();
  // A stream that stopped delivering still has audio in the resampler's open block and its filter:
  // filler after it brings all of it out while its place is still ahead of the mix, instead of after
  // the stall, too late. `waiting`: the frames its resampler has not taken yet; `block`: the frames
  // it needs for its next block. Returns how many frames of silence to put after them (0: none
  // now); they are counted in `times` as filler.
  std::int64_t flush_if_stalled(std::chrono::nanoseconds delay_now, std::int64_t waiting, std::int64_t block);
  // A stream whose input has ended may leave less than a block before its resampler: the last of
  // what it captured (up to the stop). A block of silence after it lets it through, once. Same
  // arguments and result as flush_if_stalled.
  std::int64_t complete_last_block(std::int64_t waiting, std::int64_t block);
};

// How far the stem can be written, as a capture instant: kMixDelay behind the newest capture of
// any stream, and no further than the audio a waited-for stream has ready (resampled): its next
// audio is still to come. A stream is waited for while it delivers: once it has not for kMixDelay
// on the delay clock, it holds nothing. A stream that has not delivered yet holds the stem
// kMixDelay behind its joining for kFirstAudioWait (capture_thread.h): an idle device sends
// nothing for up to two seconds and then all it captured meanwhile.
class MixHorizon {
 public:
  explicit MixHorizon(std::chrono::nanoseconds delay_now) : delay_now_(delay_now) {}
  bool waits_for(std::optional<std::chrono::nanoseconds> delivered_at, bool ended) const {
    return !ended && delivered_at && delay_now_ - *delivered_at < kMixDelay;
  }
  void add(const StreamTiming& stream);
  std::optional<SteadyClock::time_point> instant() const;
  // The same in stem frames, never back from `written`.
  std::int64_t until(const StemTimeline& timeline, std::int64_t written) const;

 private:
  std::chrono::nanoseconds delay_now_;
  std::optional<SteadyClock::time_point> newest_;
  std::optional<SteadyClock::time_point> awaited_;
};

// A stretch of the front of a stream's resampled audio, as the placement pass took it.
struct TakenAudio {
  enum class Kind : std::uint8_t {
    Mixed,    // into the stem at `at`
    Late,     // its place, `at`, is already written: it came later than the mix's delay
    Omitted,  // not recorded: captured before the start or during a pause, or filler
  } kind;
  std::int64_t at = 0;
  std::size_t frames = 0;
  // The stream's place jumped here (Mixed, Late): how far ahead (positive) or back, in stem frames.
  std::int64_t jumped = 0;
  // The input frame the first frame stands for.
  double input = 0;
};

// Takes the stream's audio for stem frames [from, until) off the front of its queue, and what is
// not recorded there: `take(const TakenAudio&)` is told of each stretch, front first, before it
// leaves the queue. Stops at audio whose place is `until` or later.
template <class Take>
void place_stream_audio(StreamTiming& stream, const StemTimeline& timeline, std::int64_t from, std::int64_t until,
                        Take&& take) {
  StreamPlacement& placement = stream.placement;
  while (placement.queued() > 0) {
    const auto run = placement.front(stream.times, timeline);
    TakenAudio taken{TakenAudio::Kind::Omitted, run.at, run.frames, run.jumped, placement.front_input()};
    if (run.kind == StreamPlacement::Run::Kind::Place) {
      if (run.at >= until) break;
      const bool late = run.at < from;
      taken.kind = late ? TakenAudio::Kind::Late : TakenAudio::Kind::Mixed;
      const std::int64_t room = late ? from - run.at : until - run.at;
      taken.frames = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(run.frames)));
    }
    take(static_cast<const TakenAudio&>(taken));
    placement.consume(run, taken.frames);
  }
  stream.times.forget_before(placement.front_input());
}

}  // namespace orvel::recording
