// Where each stream's audio lands in the stem: capture instants to stem frames.
//
// A chunk's stamp is the instant its first sample was captured, as the audio server tells it; the
// stem's frame n stands for the instant n frames after the recording's start on its running clock
// (paused time left out). Each stream's resampled audio is placed at its capture time: a stretch
// the device did not capture is a jump of the stream's place (silence in the stem, nothing built
// for it), audio captured before the start or during a pause is left out, and a device whose clock
// runs fast or slow is followed by small changes of its resampling ratio, never by holes.
#pragma once

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace orvel::recording {

using SteadyClock = std::chrono::steady_clock;

// How far behind the newest capture instant the stem is written. Audio that reaches the mix within
// this of its capture is never left out; it also gives every stamp this much later audio to be
// judged by.
inline constexpr std::chrono::milliseconds kMixDelay{2000};

// Time as the mix has lived it: it goes on with the wall clock, but a moment in which the mix did
// not run at all (the program stopped or swapped out, the machine suspended) counts as no more
// than a short wait. The audio threads were held with it, so a stream's delivery late by that
// much is still waited for.
class DelayClock {
 public:
  explicit DelayClock(std::chrono::nanoseconds longest_step) : longest_step_(longest_step) {}
  std::chrono::nanoseconds now() const { return now_; }
  void tick(SteadyClock::time_point wall);

 private:
  std::chrono::nanoseconds longest_step_;
  std::chrono::nanoseconds now_{};
  std::optional<SteadyClock::time_point> last_;
};

// The recording's running clock: capture instants to stem frames at the recording rate.
class StemTimeline {
 public:
  StemTimeline(SteadyClock::time_point started_at, std::uint32_t rate) : started_at_(started_at), rate_(rate) {}

  std::uint32_t rate() const { return rate_; }
  // A pause from `at` on, until a resume. A second pause while paused changes nothing.
  void pause(SteadyClock::time_point at);
  // The running pause ends at `at` (not before it began).
  void resume(SteadyClock::time_point at);
  bool paused() const { return !pauses_.empty() && !pauses_.back().end; }

  // The stem frame (fractional) of audio captured at `instant`; none before the start and inside a
  // pause, whose audio is never recorded.
  std::optional<double> frame_at(SteadyClock::time_point instant) const;
  // How many stem frames stand for the time up to `instant`: inside a pause, the pause's place.
  double frames_until(SteadyClock::time_point instant) const;
  // A place rounded to a whole stem frame: one rule for every use (a frame's place, a pause's, the
  // stop's, how far the mix may write), so that where one ends the next begins.
  static std::int64_t whole_frame(double frames) { return std::llround(frames); }
  // The first stem frame of what is captured from `instant` on.
  std::int64_t frame_from(SteadyClock::time_point instant) const { return whole_frame(frames_until(instant)); }
  // For an instant `frame_at` leaves out: the instant recording goes on again (the start, or the end
  // of the pause it falls in); none while that pause runs.
  std::optional<SteadyClock::time_point> resumes_after(SteadyClock::time_point instant) const;
  // The instant the first pause after `instant` begins, if one does: audio captured from it on is
  // left out, however it came to the mix.
  std::optional<SteadyClock::time_point> pauses_after(SteadyClock::time_point instant) const;

 private:
  struct Pause {
    SteadyClock::time_point begin;
    std::optional<SteadyClock::time_point> end;
  };
  // Paused time before `instant`, and whether `instant` falls inside a pause.
  std::pair<SteadyClock::duration, const Pause*> paused_before(SteadyClock::time_point instant) const;

  SteadyClock::time_point started_at_;
  std::uint32_t rate_;
  std::vector<Pause> pauses_;
};

// When each frame a stream delivered was captured. A stamp can come late (a server that read the
// device late, a busy machine) but never early, so a frame's capture instant is its chunk's stamp
// lowered to the earliest account among the chunks of the next kLookahead of audio: a chunk stamped
// late among timely ones moves nothing, while after a stretch the device did not capture, every
// later stamp agrees that the count has to jump. The chunks of the kLookahead before it count too
// unless the later ones stand a jump later: a device whose chunks are long (256 frames at 8 kHz)
// gives few stamps to judge by. They never count across a chunk where the capture clock moved its
// stamps (a step): only the clock, which sees the server's counts, can tell a device that skipped a
// few milliseconds from stamps that jitter.
class CaptureTimes {
 public:
  static constexpr std::chrono::milliseconds kLookahead{1500};

  explicit CaptureTimes(std::uint32_t device_rate) : device_rate_(device_rate) {}

  // The next `frames` frames of the stream, the first captured at `captured_at`; `steps`: the
  // capture clock moved its stamps at the first of them.
  void add(SteadyClock::time_point captured_at, std::int64_t frames, bool steps = false);
  // Silence the mix put after the audio of a stream that stopped delivering, to let it out of the
  // resampler: never recorded, and no account of when the stream's next audio was captured.
  void add_filler(std::int64_t frames);
  bool filler(double index) const;
  // Frames delivered so far.
  std::int64_t frames() const { return frames_; }
  bool empty() const { return chunks_.empty(); }
  // When the frame after the newest one was captured, by its chunk's stamp.
  std::optional<SteadyClock::time_point> newest_end() const;
  // The capture instant of input frame `index` (fractional; before the first chunk, counted back
  // from it). Needs at least one chunk.
  SteadyClock::time_point at(double index) const;
  // Whether the stamps after `index` reach kLookahead on (or a filler): until they do, a later stamp may still
  // show `index` was captured earlier.
  bool settled(double index) const;
  // Whether the stamps from `index` on (within kLookahead) agree to within half of `lateness`: a
  // stream that stalled is late by the same amount in every later stamp, where stamps that are
  // only jittered spread about as far as they are late.
  bool agree_within(double index, SteadyClock::duration lateness) const;
  // Whether the stamps of the kLookahead before `index` spread less than `lateness`: stamps that
  // jitter that much can be that late together by chance, which is no stall.
  bool steadier_than(double index, SteadyClock::duration lateness) const;
  static constexpr std::size_t kFewestToAgree = 5;
  // Whether `index`'s chunk is a step (see the class).
  bool steps_at(double index) const { return chunks_[chunk_of(index)].steps; }
  // No more chunks will come.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  // The first chunk boundary after `index`: the capture instant may jump there.
  std::int64_t next_boundary(double index) const;
  // Stamps of chunks that end kLookahead or more before `index` are no longer needed.
  void forget_before(double index);

 private:
  struct Chunk {
    std::int64_t first;  // input frame index
    std::int64_t frames;
    // Its stamp as an offset from the count: captured_at - first / rate. Made once, when the chunk
    // comes: every placement reads it for each chunk of the kLookahead on either side.
    SteadyClock::duration offset;
    bool filler = false;
    bool steps = false;
  };
  Chunk make_chunk(SteadyClock::time_point captured_at, std::int64_t frames, bool filler, bool steps) const;
  std::size_t chunk_of(double index) const;
  // The input frame kLookahead after the start of chunk `first`: how far its stamps are judged.
  std::int64_t lookahead_end(std::size_t first) const;
  // The earliest and the latest offset among the chunks of the kLookahead before chunk `first`,
  // back to a filler or a step (max and min: none).
  std::pair<SteadyClock::duration, SteadyClock::duration> offsets_before(std::size_t first) const;

  std::uint32_t device_rate_;
  std::int64_t frames_ = 0;
  std::deque<Chunk> chunks_;
  std::optional<SteadyClock::time_point> newest_end_;
  bool closed_ = false;
};

// The stream's audio out of its resampler and where it goes: the place of the next frame in the
// stem, the input frame it stands for, and the ratio that keeps it at its capture time.
class StreamPlacement {
 public:
  // Within this, a stream's place follows its capture time by its ratio; beyond it the place jumps
  // (ahead: the device did not capture for a while; back: the earlier account was wrong). Ahead at
  // a step (CaptureTimes::steps_at) the place jumps however little: the ratio would take seconds to
  // make up a PipeWire graph's missed cycle (5 or 11 ms).
  static constexpr std::chrono::milliseconds kJumpThreshold{20};
  // The ratio goes no further than this from the nominal one (pitch changes of a few cents).
  static constexpr double kMaxCorrection = 0.005;

  StreamPlacement(std::uint32_t device_rate, std::uint32_t recording_rate);

  // The next resampler block's ratio. Exactly the nominal one while the stream is in place.
  double next_ratio();
  // A block of `frames` output frames came out of the resampler at `step` input frames each.
  void resampled(std::size_t frames, double step);
  std::size_t queued() const { return queued_; }

  // What to do with the front of the stream's resampled audio: the next `frames` frames land at
  // stem frame `at`, or are left out (captured before the start or during a pause).
  struct Run {
    enum class Kind : std::uint8_t { Place, Omit } kind;
    std::int64_t at = 0;
    std::size_t frames = 0;
    // A Place run that jumped: how far ahead (positive) or back, in stem frames.
    std::int64_t jumped = 0;
  };
  // Needs queued() > 0 and a capture time for the front frame. Filler is left out, and the stream's
  // place stays where its audio ended. A jump takes effect when the run is consumed; until then
  // each call judges it anew. Back, it is made only on stamps that have settled; ahead, also on
  // stamps still to settle, which holds the run back until they have (the mix is that far behind).
  // Once no more stamps will come, the few left must agree on it. Stamps that jittered as far as
  // the jump before it make none. A run ends where a pause begins
  // (and by the pause's place in the stem: what a late-placed stream has beyond it is left out),
  // and after a pause a stream that stands behind its place goes to it however little that is.
  Run front(const CaptureTimes& times, const StemTimeline& timeline);
  // The first `frames` frames of the front run are gone: mixed or dropped at their place (Place), or
  // left out (Omit).
  void consume(const Run& run, std::size_t frames);

  // The input frame the front of the queue stands for, and the one after its end.
  double front_input() const { return front_input_; }
  double end_input() const { return end_input_; }
  bool placed() const { return next_frame_.has_value(); }

 private:
  void correct_towards(double error_frames, double block_seconds);

  std::uint32_t recording_rate_;
  double nominal_ratio_;
  // Output frames queued in blocks of one ratio each, oldest first.
  struct Block {
    std::size_t frames;
    double step;
  };
  std::deque<Block> blocks_;
  std::size_t queued_ = 0;
  double front_input_;  // starts behind frame 0 by the resampler's delay
  double end_input_;
  std::optional<std::int64_t> next_frame_;
  // When the front of the last run placed was captured, and of the one judged now: a pause in
  // between hides how much the stream stalled before it.
  std::optional<SteadyClock::time_point> placed_capture_;
  SteadyClock::time_point front_capture_;
  // The last placed front's error (stem frames, positive when the audio stands late) and where in
  // the input it was measured: with what the queue holds, the error the next block would have.
  std::optional<double> front_error_;
  double correction_ = 0.0;  // relative; positive makes fewer output frames per input frame
  double integral_ = 0.0;
};

}  // namespace orvel::recording
