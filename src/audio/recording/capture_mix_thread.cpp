#include "audio/recording/capture_mix_thread.h"

#include "audio/devices.h"
#include "audio/recording/spectrum.h"
#include "logs/log.h"
#include "settings/settings_state.h"
#include "shell/app.h"
#include "shell/error_notice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace orvel::recording {

namespace {

namespace logs = orvel::logs;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvel_recorder_lib::audio::recording::capture";
constexpr float kCaptureGain = 1.1f;
// A stream that has not produced output yet holds the mix this long after it was attached; one
// that has, this long after its last output. On a busy machine a stream's audio arrives in bursts
// a tenth of a second or more apart, and the audio server has been seen to hold one device's audio
// for over a second and then send it at once. Mixed without it meanwhile, that audio would come
// for a place the stem has passed and be lost, so only a stream that has stopped delivering for
// longer than any such pause is left out.
constexpr std::chrono::nanoseconds kNewStreamHold{250'000'000};
constexpr std::chrono::nanoseconds kSlowStreamHold{3'000'000'000};
constexpr std::chrono::milliseconds kWaitTimeout{100};
// A chunk stamped more than this after its stream's count says is held: its device may
// have stopped delivering for a while (suspended, a USB or Bluetooth hiccup) without a hole, and
// its audio after that must land at its capture time, not where its count puts it. Stamps come
// late by up to a fragment on a quiet machine and more on a busy one, so it takes kGapConfirm of
// audio that all came late to place it again: a burst of stamps that were only late has timely
// ones after it.
constexpr std::chrono::nanoseconds kGapThreshold{100'000'000};
constexpr std::chrono::nanoseconds kGapConfirm{100'000'000};

AudioError processing_failure(std::string message) {
  return AudioError(AudioErrorKind::RecordingProcessingFailure, std::move(message));
}

bool held_within(Clock::time_point now, Clock::time_point since, std::chrono::nanoseconds hold) {
  return std::max(now - since, Clock::duration::zero()) <= hold;
}

// Where audio captured at an instant belongs in the stem: the recording's running time up to that
// instant, in frames at the recording rate, paused time left out. Negative before the start.
class StemTimeline {
 public:
  explicit StemTimeline(const StemClock& clock) : origin_(clock.started_at), rate_(clock.rate) {}

  // An instant after a pause began counts as the pause's.
  std::int64_t frame_at(Clock::time_point instant) const {
    if (paused_at_ && instant > *paused_at_) instant = *paused_at_;
    return std::llround(std::chrono::duration<double>(instant - origin_).count() * rate_);
  }
  void pause(Clock::time_point at) {
    if (!paused_at_) paused_at_ = at;
  }
  void resume(Clock::time_point at) {
    if (paused_at_) origin_ += std::max(at - *paused_at_, Clock::duration::zero());
    paused_at_.reset();
  }

 private:
  Clock::time_point origin_;  // when frame 0 would have been captured, had there been no pause
  std::optional<Clock::time_point> paused_at_;
  std::uint32_t rate_;
};

Clock::duration frames_duration(std::int64_t frames, std::uint32_t rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(frames * 1'000'000'000 / rate));
}

std::int64_t duration_frames(Clock::duration duration, std::uint32_t rate) {
  return std::llround(std::chrono::duration<double>(duration).count() * rate);
}

std::int64_t queued_frames(const CaptureStream& stream, const SampleQueue& queue) {
  return static_cast<std::int64_t>(queue.size() / stream.channels);
}

// Until the stream is placed, audio that came earlier than its count says moves its whole run:
// a stamp can only come late (a backlog the server sent in parts is stamped as it arrives), so
// the earliest account wins.
void take_earlier_account(CaptureStream& stream, Clock::duration lateness) {
  if (lateness >= Clock::duration::zero() || stream.next_frame) return;
  *stream.first_audio_at += lateness;
  *stream.queued_until += lateness;
}

// A chunk of a stream that has had audio since it joined. One stamped no later than the stream's
// count says goes straight into the queue; a later one (after a stretch in which the device
// delivered nothing, or stamped late on a busy machine) is held, with what follows it, until
// release_held can tell which.
void queue_counted_chunk(CaptureStream& stream, const SampleChunk& chunk) {
  const auto frames = static_cast<std::int64_t>(chunk.samples.size() / stream.channels);
  const auto expected = *stream.queued_until + frames_duration(queued_frames(stream, stream.held), stream.device_rate);
  const auto lateness = chunk.captured_at - expected;
  if (stream.held.empty()) {
    take_earlier_account(stream, lateness);
    if (lateness <= kGapThreshold) {
      stream.raw_samples.append(chunk.samples);
      *stream.queued_until += frames_duration(frames, stream.device_rate);
      return;
    }
    stream.held_lateness = lateness;
    stream.held_since = Clock::now();
  }
  stream.held_lateness = std::min(stream.held_lateness, lateness);
  stream.held.append(chunk.samples);
}

// Once kGapConfirm of held audio has come, or kGapConfirm has passed twice over since the first of
// it (a device that delivers in bursts far apart), or at once (`now`: the stream can tell no more
// before a pause or its end), the least lateness among it says how long the device delivered
// nothing: silence that long goes ahead of it, so the audio after the stretch lands at its capture
// time. Late stamps alone are followed by timely ones, and such audio goes on where its count puts
// it.
void release_held(CaptureStream& stream, bool now) {
  if (stream.held.empty()) return;
  const std::int64_t held = queued_frames(stream, stream.held);
  const bool enough = frames_duration(held, stream.device_rate) >= kGapConfirm;
  if (!now && !enough && Clock::now() - stream.held_since < 2 * kGapConfirm) return;
  take_earlier_account(stream, stream.held_lateness);
  // Too little to tell, at a pause or the end: going on by its count moves nothing past the
  // pause's or the stop's place, where a wrong gap could.
  if (stream.held_lateness > kGapThreshold && (enough || !now)) {
    const std::int64_t gap = duration_frames(stream.held_lateness, stream.device_rate);
    stream.raw_samples.append_zeros(static_cast<std::size_t>(gap) * stream.channels);
    *stream.queued_until += frames_duration(gap, stream.device_rate);
    logs::info(kTarget,
               {{"device_id", stream.device_id},
                {"gap_ms", std::chrono::duration_cast<std::chrono::milliseconds>(stream.held_lateness).count()}},
               "A {} stream delivered again after a stretch without audio; its audio goes on at its capture time",
               device_type_debug(stream.device_type));
  }
  stream.raw_samples.append(stream.held.front(stream.held.size()));
  *stream.queued_until += frames_duration(held, stream.device_rate);
  stream.held.clear();
}

void clear_queues(CaptureStream& stream) {
  stream.raw_samples.clear();
  stream.resampled.clear();
  stream.held.clear();
  stream.after_pause.clear();
}

// Moves every chunk in the ring into the stream's queues; `drop` (a pause whose audio is all
// mixed) discards it.
void empty_ring(CaptureStream& stream, bool drop) {
  while (auto chunk = stream.ring.pop()) {
    if (drop || stream.channels == 0 || stream.device_rate == 0) continue;
    if (stream.queued_until) {
      queue_counted_chunk(stream, *chunk);
      release_held(stream, false);
      continue;
    }
    // The stream's first audio since it joined.
    stream.first_audio_at = chunk->captured_at;
    const auto frames = static_cast<std::int64_t>(chunk->samples.size() / stream.channels);
    stream.queued_until = chunk->captured_at + frames_duration(frames, stream.device_rate);
    stream.raw_samples.append(chunk->samples);
  }
  if (drop) clear_queues(stream);
}

// Consumes every waker message, each followed by a full emptying of the ring.
void collect_samples(CaptureStream& stream, bool drop) {
  while (true) {
    auto woken = stream.waker.try_recv();
    if (woken) {
      empty_ring(stream, drop);
      continue;
    }
    if (woken.error() == core::TryRecvError::Disconnected) {
      empty_ring(stream, drop);
      stream.input_ended = true;
    }
    break;
  }
  release_held(stream, stream.input_ended);
  drop_partial_stream_buffer(stream);
}

// While a pause's audio is being mixed: what the stream captured from the pause's instant on is
// set aside, in order. Once it has queued everything before that instant, its last part block is
// filled with silence so that all of it comes out of the resampler.
void keep_before_pause(CaptureStream& stream, Clock::time_point paused_at) {
  if (!stream.queued_until) return;
  release_held(stream, true);
  if (*stream.queued_until > paused_at) {
    const std::int64_t after = duration_frames(*stream.queued_until - paused_at, stream.device_rate);
    const std::int64_t moved = std::min(after, queued_frames(stream, stream.raw_samples));
    const auto samples = static_cast<std::size_t>(moved) * stream.channels;
    if (stream.after_pause.empty()) {
      stream.after_pause_from = *stream.queued_until - frames_duration(moved, stream.device_rate);
    }
    stream.after_pause.append(stream.raw_samples.front(stream.raw_samples.size()).last(samples));
    stream.raw_samples.drop_back(samples);
  }
  if (*stream.queued_until < paused_at || stream.pause_reached) return;
  stream.pause_reached = true;
  const std::size_t block = stream.block_samples();
  if (const std::size_t part = stream.raw_samples.size() % block; part > 0) {
    stream.raw_samples.append_zeros(block - part);
  }
}

// After a pause: each stream joins again by the capture time of its first audio after the resume
// (what it captured after the resume while the pause's audio was being mixed, or what comes
// next), and counts as new for the hold, since it may have been silent for the whole pause.
void rejoin_after_pause(CaptureStream& stream, Clock::time_point resumed_at, Clock::time_point now) {
  SampleQueue kept = std::move(stream.after_pause);
  if (!kept.empty() && stream.after_pause_from < resumed_at) {
    kept.pop_front(static_cast<std::size_t>(duration_frames(resumed_at - stream.after_pause_from, stream.device_rate)) *
                   stream.channels);
  }
  clear_queues(stream);
  stream.next_frame.reset();
  stream.first_audio_at.reset();
  stream.queued_until.reset();
  stream.pause_reached = false;
  stream.last_output_at.reset();
  stream.created_at = now;
  if (kept.empty()) return;
  stream.first_audio_at = std::max(stream.after_pause_from, resumed_at);
  stream.queued_until = *stream.first_audio_at + frames_duration(queued_frames(stream, kept), stream.device_rate);
  stream.raw_samples = std::move(kept);
}

// What the cycles work in, kept from one to the next so that mixing allocates nothing.
struct MixScratch {
  std::vector<float> mono;
  std::vector<float> resampled_block = std::vector<float>(StreamResampler::kBlockFrames);
  std::vector<CaptureStream*> inputs, outputs;
  std::vector<float> input_mix, output_mix;
};

// Each frame's channels summed in order and divided by their count. A count the compiler knows
// (an integral_constant) makes the common layouts cheaper, with the same arithmetic.
template <class Count>
void average_frames(std::span<const float> frames, Count channels, std::span<float> mono) {
  const float count = static_cast<float>(channels);
  for (std::size_t f = 0; f < mono.size(); ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frames[f * channels + c];
    mono[f] = sum / count;
  }
}

void average_channels(std::span<const float> frames, std::size_t channels, std::span<float> mono) {
  if (channels == 2) return average_frames(frames, std::integral_constant<std::size_t, 2>{}, mono);
  average_frames(frames, channels, mono);
}

// Every whole block of a placed stream through its resampler.
std::expected<void, AudioError> resample_stream(CaptureStream& stream, MixScratch& scratch) {
  if (!stream.next_frame) return {};
  for (std::size_t block = stream.block_samples(); block > 0 && stream.raw_samples.size() >= block;
       block = stream.block_samples()) {
    // A mono stream's block is its own average: it goes through as it lies in the queue.
    std::span<const float> mono = stream.raw_samples.front(block);
    if (stream.channels != 1) {
      scratch.mono.resize(block / stream.channels);
      average_channels(mono, stream.channels, scratch.mono);
      mono = scratch.mono;
    }
    auto done = stream.resampler.process(mono, scratch.resampled_block);
    stream.raw_samples.pop_front(block);
    if (!done) {
      const bool no_room = done.error().kind == ResampleError::Kind::OutputTooSmall;
      return std::unexpected(processing_failure(
          no_room ? fmt::format("Failed to prepare resampler output buffer: {}", done.error().text)
                  : fmt::format("Failed to resample: {}", done.error().text)));
    }
    const auto block_out = std::span(scratch.resampled_block).first(stream.resampler.output_frames_max());
    for (float& sample : block_out) sample = std::isnan(sample) ? 0.0f : sample;
    stream.resampled.append(block_out);
    *stream.next_frame += static_cast<std::int64_t>(block_out.size());
    stream.last_output_at = Clock::now();
  }
  drop_partial_stream_buffer(stream);
  return {};
}

// Gives a joining stream (new, returned, or resumed after a pause) its place in the stem: its
// first audio stands where the timeline puts its capture time, behind silence when the stem has
// not got that far; audio for a place the stem has passed is dropped by drop_passed_audio. A
// late stream therefore never shifts the rest of the recording.
void place_first_audio(CaptureStream& stream, const StemTimeline& timeline, std::uint64_t frames_mixed) {
  if (stream.next_frame || !stream.first_audio_at) return;
  const std::int64_t place = timeline.frame_at(*stream.first_audio_at);
  const auto queued_to = static_cast<std::int64_t>(frames_mixed + stream.resampled.size());
  if (place > queued_to) stream.resampled.append_zeros(static_cast<std::size_t>(place - queued_to));
  const auto ms_ago = [now = Clock::now()](Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  };
  logs::debug(kTarget,
              {{"device_id", stream.device_id},
               {"place", place},
               {"frames_mixed", frames_mixed},
               {"captured_ms_ago", ms_ago(*stream.first_audio_at)},
               {"attached_ms_ago", ms_ago(stream.created_at)}},
              "Placing a stream's first audio at its capture time");
  stream.next_frame = place;
  stream.first_audio_at.reset();
}

// A placed stream's audio for frames the stem already holds: it came too late to be mixed (it was
// captured before the start, or the mix went on without the stream), and mixed now it would land
// late and stay late.
void drop_passed_audio(CaptureStream& stream, std::uint64_t frames_mixed) {
  if (!stream.next_frame) return;
  const std::int64_t front = *stream.next_frame - static_cast<std::int64_t>(stream.resampled.size());
  const std::int64_t passed = static_cast<std::int64_t>(frames_mixed) - front;
  if (passed <= 0) return;
  const auto dropped = std::min(static_cast<std::size_t>(passed), stream.resampled.size());
  stream.resampled.pop_front(dropped);
  if (dropped > 0)
    logs::debug(kTarget, {{"device_id", stream.device_id}, {"frames", dropped}},
               "Dropped {} audio that came after the stem had passed its place", device_type_debug(stream.device_type));
}

// Whether a live stream that may still deliver is worth waiting for. One with held audio is
// delivering: its audio will come out as soon as it is placed.
bool waits_for_slow_stream(const std::vector<CaptureStream>& streams, Clock::time_point now) {
  return std::any_of(streams.begin(), streams.end(), [&](const CaptureStream& s) {
    if (!s.live() || s.input_ended || !s.resampled.empty() || s.pause_reached) return false;
    if (!s.held.empty()) return true;
    return s.last_output_at ? held_within(now, *s.last_output_at, kSlowStreamHold)
                            : held_within(now, s.created_at, kNewStreamHold);
  });
}

// One side's n frames: each frame's samples times the side's gain (exact for 1), summed from 0 in
// stream order; the sum itself when one stream contributed, its tanh when more did, 0 when none.
void mix_side(const std::vector<CaptureStream*>& side, float gain, std::size_t n, std::vector<float>& mix) {
  mix.assign(n, 0.0f);
  for (const auto* s : side) {
    const auto samples = s->resampled.front(n);
    for (std::size_t i = 0; i < n; ++i) mix[i] += samples[i] * gain;
  }
  if (side.size() > 1) {
    for (float& v : mix) v = std::tanh(v);
  }
}

// Up to `limit` frames from every stream that has resampled audio; capture streams to the input
// mix, loopback streams to the output mix.
void mix_streams(std::vector<CaptureStream>& streams, MixScratch& scratch, std::size_t limit) {
  scratch.inputs.clear();
  scratch.outputs.clear();
  std::size_t n = 0;
  for (auto& s : streams) {
    if (!s.live() || s.resampled.empty()) continue;
    const bool first = scratch.inputs.empty() && scratch.outputs.empty();
    n = first ? s.resampled.size() : std::min(n, s.resampled.size());
    (s.device_type == DeviceType::Input ? scratch.inputs : scratch.outputs).push_back(&s);
  }
  n = std::min(n, limit);
  mix_side(scratch.inputs, kCaptureGain, n, scratch.input_mix);
  mix_side(scratch.outputs, 1.0f, n, scratch.output_mix);
  for (auto* s : scratch.inputs) s->resampled.pop_front(n);
  for (auto* s : scratch.outputs) s->resampled.pop_front(n);
}

void notify(shell::App& app, const std::string& message, std::string_view level) {
  (void)shell::send_error_notice(app, message, level);  // a notice that cannot be shown is dropped
}

// One error from each stream that is live or drained since its last look; the first
// error other than a disconnect becomes the recording's. True when a device was disconnected.
bool take_stream_errors(shell::App& app, std::vector<CaptureStream>& streams, std::optional<AudioError>& fatal) {
  bool disconnected = false;
  for (auto& s : streams) {
    if (!s.live()) {
      if (s.final_error_read) continue;
      s.final_error_read = true;
    }
    auto error = s.errors.try_recv();
    if (!error) continue;
    logs::error(kTarget, "Received {} stream error: {}", device_type_debug(s.device_type), error->message);
    if (error->code.kind == AudioErrorKind::DeviceDisconnected) {
      notify(app,
             fmt::format("{} device disconnected. Orvel will try to switch to another available device.",
                         device_type_text(s.device_type)),
             "warning");
      disconnected = true;
      logs::info(kTarget, {{"device_id", s.device_id}, {"stream.device_type", device_type_debug(s.device_type)}},
                 "Treating disconnected device as a removable recording stream");
      continue;
    }
    notify(app, fmt::format("{} stream error: {}", device_type_text(s.device_type), error->message), "error");
    if (!fatal) fatal = std::move(*error);
  }
  return disconnected;
}


struct LoopMode {
  bool paused = false;
  bool stop_requested = false;
  bool control_open = true;
  std::optional<Clock::time_point> stop_at;
  // From a pause until the audio captured before its instant is mixed: that instant.
  std::optional<Clock::time_point> mixing_until;
  // A resume that came while the pause's audio was still being mixed; it takes effect after.
  std::optional<Clock::time_point> resume_at;
};

// Whether the stem holds all it will of what was captured before the pause: up to the pause's
// place, or all the streams brought and no stream left to wait for. A resume waits for none.
bool pause_audio_mixed(const std::vector<CaptureStream>& streams, const LoopMode& mode, const StemTimeline& timeline,
                       std::uint64_t frames_mixed) {
  if (mode.resume_at || static_cast<std::int64_t>(frames_mixed) >= timeline.frame_at(*mode.mixing_until)) return true;
  const bool queued = std::any_of(streams.begin(), streams.end(), [](const CaptureStream& s) {
    return s.live() && (!s.resampled.empty() || !s.held.empty());
  });
  return !queued && !waits_for_slow_stream(streams, Clock::now());
}

void resume(LoopMode& mode, StemTimeline& timeline, std::vector<CaptureStream>& streams, Clock::time_point at) {
  mode.paused = false;
  mode.resume_at.reset();
  timeline.resume(at);
  const auto now = Clock::now();
  for (auto& s : streams) rejoin_after_pause(s, at, now);
}

// Every waiting control message. Fails when an attached stream cannot be taken over. A resume
// while the pause's audio is still being mixed waits, with the messages after it, until that is
// done: the audio captured before the pause belongs before the pause's place.
std::expected<void, AudioError> take_control(const core::Receiver<CaptureControl>& control, LoopMode& mode,
                                             StemTimeline& timeline, std::vector<CaptureStream>& streams,
                                             std::uint32_t recording_rate) {
  while (mode.control_open && !mode.resume_at) {
    auto message = control.try_recv();
    if (!message) {
      // Every sender gone without a Stop: nobody can stop the loop any more, so it stops itself.
      if (message.error() == core::TryRecvError::Disconnected) {
        mode.control_open = false;
        mode.stop_requested = true;
      }
      return {};
    }
    switch (message->kind) {
      case CaptureControl::Kind::Pause:
        if (mode.paused) break;
        mode.paused = true;
        mode.mixing_until = message->at.value_or(Clock::now());
        timeline.pause(*mode.mixing_until);
        break;
      case CaptureControl::Kind::Resume:
        if (!mode.paused) break;
        if (mode.mixing_until) mode.resume_at = message->at.value_or(Clock::now());
        else resume(mode, timeline, streams, message->at.value_or(Clock::now()));
        break;
      case CaptureControl::Kind::Stop:
        mode.stop_requested = true;
        mode.stop_at = message->at;
        break;
      case CaptureControl::Kind::AttachStreams:
        for (auto& a : message->attachments) {
          auto stream = create_input_resampler(std::move(a.device_id), a.device_type, std::move(a.waker),
                                               std::move(a.errors), std::move(a.consumer), a.sample_rate, a.channels,
                                               recording_rate);
          if (!stream) return std::unexpected(std::move(stream.error()));
          streams.push_back(std::move(*stream));
        }
        break;
    }
  }
  return {};
}

// Neither failure is fatal; the user is told and the recording goes on.
void recover_from_disconnect(shell::App& app, const DisconnectRecovery& recovery) {
  if (recovery.run_elsewhere) {
    DisconnectRecovery here = recovery;
    here.run_elsewhere = nullptr;
    recovery.run_elsewhere(app, [&app, here = std::move(here)] { recover_from_disconnect(app, here); });
    return;
  }
  std::optional<std::string> failure;
  if (recovery.refresh_devices) {
    if (auto refreshed = recovery.refresh_devices(app); !refreshed) {
      failure = fmt::format("Failed to refresh audio devices after a disconnection: {}", refreshed.error().message);
    }
  }
  if (!failure && recovery.reconcile_streams) {
    if (auto reconciled = recovery.reconcile_streams(app); !reconciled) {
      failure = fmt::format("Failed to switch recording to a replacement audio device: {}", reconciled.error().message);
    }
  }
  if (!failure) return;
  logs::error(kTarget, "Failed to refresh recording devices after a disconnect: {}", *failure);
  notify(app,
         fmt::format("A recording device disconnected and Orvel could not switch to a replacement automatically: {}",
                     *failure),
         "warning");
}

// The two analysers and the event's payload. The payload is built once with both arrays of bands;
// an event only overwrites its 48 numbers in place, instead of building the JSON tree anew (a
// dozen allocations and frees) twenty times a second.
class StemSpectra {
 public:
  explicit StemSpectra(std::uint32_t recording_rate)
      : input(recording_rate),
        output(SpectrumAnalyzer::sharing_plan_with(input)),
        payload_({{"inputBands", SpectrumBands{}}, {"outputBands", SpectrumBands{}}}),
        input_bands_(payload_.at("inputBands")),
        output_bands_(payload_.at("outputBands")) {}
  StemSpectra(const StemSpectra&) = delete;
  StemSpectra& operator=(const StemSpectra&) = delete;

  const nlohmann::ordered_json& payload(const SpectrumBands& input_bands, const SpectrumBands& output_bands) {
    for (std::size_t i = 0; i < kSpectrumBands; ++i) {
      input_bands_[i] = input_bands[i];
      output_bands_[i] = output_bands[i];
    }
    return payload_;
  }

  SpectrumAnalyzer input;
  SpectrumAnalyzer output;

 private:
  nlohmann::ordered_json payload_;
  // Into payload_, whose keys never change after construction.
  nlohmann::ordered_json& input_bands_;
  nlohmann::ordered_json& output_bands_;
};

// "recording-spectrum" for both mixes; an event that cannot be sent is only logged.
std::expected<void, AudioError> publish_spectrum(shell::App& app, StemSpectra& spectra,
                                                 std::span<const float> input_mix, std::span<const float> output_mix) {
  auto input_bands = spectra.input.analyze(input_mix);
  if (!input_bands) {
    return std::unexpected(processing_failure(fmt::format("Failed to analyze recording spectrum: {}", input_bands.error())));
  }
  auto output_bands = spectra.output.analyze(output_mix);
  if (!output_bands) {
    return std::unexpected(
        processing_failure(fmt::format("Failed to analyze recording spectrum: {}", output_bands.error())));
  }
  if (auto sent = app.emit_all_frequent("recording-spectrum", spectra.payload(*input_bands, *output_bands)); !sent) {
    logs::warn(kTarget, "Failed to emit recording-spectrum event: {}", sent.error());
  }
  return {};
}

// Frame by frame, channel 0 then channel 1, made straight into the writer's buffer; the first
// failed write is the result.
std::optional<AudioError> write_stem(WavWriter& writer, std::span<const float> input_mix,
                                     std::span<const float> output_mix) {
  const std::uint64_t before = writer.samples_written();
  auto written = writer.write_made_samples(2 * input_mix.size(), [&](std::size_t i) {
    return stem_sample(i % 2 == 0 ? input_mix[i / 2] : output_mix[i / 2]);
  });
  if (!written) {
    // Every sample before the refused one went in: an even count stops at a channel-0 sample.
    if ((writer.samples_written() - before) % 2 == 0) {
      return processing_failure(fmt::format("Failed to write input stem samples: {}", written.error()));
    }
    return processing_failure(fmt::format("Failed to write output stem samples: {}", written.error()));
  }
  return std::nullopt;
}

// Silence on both channels until the stem holds `frames` frames.
std::optional<AudioError> write_silence_until(WavWriter& writer, std::uint64_t& frames_mixed, std::int64_t frames) {
  static const std::vector<float> silence(StreamResampler::kBlockFrames, 0.0f);
  while (static_cast<std::int64_t>(frames_mixed) < frames) {
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(frames - static_cast<std::int64_t>(frames_mixed), static_cast<std::int64_t>(silence.size())));
    const std::span<const float> part(silence.data(), n);
    if (auto failed = write_stem(writer, part, part)) return failed;
    frames_mixed += n;
  }
  return std::nullopt;
}
}  // namespace

void SampleQueue::append(std::span<const float> samples) {
  // Reclaim the consumed front once it is at least half of the storage.
  if (head_ > 0 && head_ * 2 >= data_.size()) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), samples.begin(), samples.end());
}

void SampleQueue::pop_front(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == data_.size()) clear();
}

std::int16_t stem_sample(float value) {
  if (std::isnan(value)) return 0;
  const float scaled = std::clamp(value * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);  // truncation toward zero
}

std::expected<CaptureStream, AudioError> create_input_resampler(std::string device_id, DeviceType device_type,
                                                                core::Receiver<Wake> waker,
                                                                core::Receiver<AudioError> errors, ChunkConsumer ring,
                                                                std::uint32_t device_rate, std::uint16_t channels,
                                                                std::uint32_t recording_rate) {
  auto resampler = StreamResampler::create(static_cast<double>(recording_rate) / static_cast<double>(device_rate));
  if (!resampler) {
    return std::unexpected(AudioError(AudioErrorKind::RecordingStartFailed,
                                      fmt::format("Failed to create input resampler: {}", resampler.error())));
  }
  return CaptureStream{.waker = std::move(waker),
                       .errors = std::move(errors),
                       .device_id = std::move(device_id),
                       .ring = std::move(ring),
                       .channels = channels,
                       .device_rate = device_rate,
                       .device_type = device_type,
                       .raw_samples = {},
                       .resampled = {},
                       .resampler = std::move(*resampler),
                       .created_at = Clock::now(),
                       .last_output_at = std::nullopt,
                       .first_audio_at = std::nullopt,
                       .next_frame = std::nullopt,
                       .queued_until = std::nullopt,
                       .held = {},
                       .held_lateness = {},
                       .held_since = {},
                       .pause_reached = false,
                       .after_pause = {},
                       .after_pause_from = {},
                       .input_ended = false,
                       .drained = false,
                       .final_error_read = false};
}

void drop_partial_stream_buffer(CaptureStream& stream) {
  if (!stream.input_ended) return;
  const std::size_t block = stream.block_samples();
  if (!stream.raw_samples.empty() && stream.raw_samples.size() < block) {
    logs::debug(kTarget,
                {{"stream.device_type", device_type_debug(stream.device_type)},
                 {"buffered_samples", stream.raw_samples.size()},
                 {"frames_needed", block}},
                "Dropping trailing partial raw buffer while shutting down stream");
    stream.raw_samples.clear();
  }
  if (stream.raw_samples.empty() && stream.resampled.empty()) stream.drained = true;
}

DisconnectRecovery DisconnectRecovery::with_device_refresh() {
  DisconnectRecovery recovery;
  // A stop does not wait for it: a reconciliation that finds the recording gone lets its new
  // streams go.
  recovery.run_elsewhere = [](shell::App& app, std::function<void()> work) {
    app.spawn_waiting_task("disconnect recovery", std::move(work));
  };
  recovery.refresh_devices = [](shell::App& app) -> std::expected<void, AudioError> {
    auto state = app.try_state<settings::SettingsState>();
    if (!state) return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure, "App state is not managed"));
    return audio::refresh_devices_until_stable(*state);
  };
  return recovery;
}

std::expected<void, AudioError> run_capture_loop(shell::App& app, const core::Receiver<CaptureControl>& control,
                                                 WavWriter writer, std::vector<CaptureStream> streams,
                                                 StemClock clock, const DisconnectRecovery& recovery) {
  const std::uint32_t recording_rate = clock.rate;
  StemTimeline timeline(clock);
  LoopMode mode;
  std::optional<AudioError> fatal;
  StemSpectra spectra(recording_rate);
  MixScratch scratch;
  std::uint64_t frames_mixed = 0;

  while (true) {
    logs::trace(kTarget, "Running capture loop...");

    // Control messages, all of those waiting.
    if (auto applied = take_control(control, mode, timeline, streams, recording_rate); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
    // At most one error from each stream.
    const bool reconcile_needed = take_stream_errors(app, streams, fatal);

    // A stream error other than a disconnect ends the recording.
    if (fatal) break;

    // A disconnected device: re-enumerate, then reconcile.
    if (reconcile_needed) recover_from_disconnect(app, recovery);

    // Samples out of the rings. Once a pause's audio is mixed, what comes is dropped.
    const bool dropping = mode.paused && !mode.mixing_until;
    for (auto& s : streams) {
      if (s.live()) collect_samples(s, dropping);
    }

    // Resample, wait for slow streams, mix, analyse, write: during a pause, what was captured
    // before its instant, up to its place. Once a resume has come, as many rounds as that takes,
    // waiting for no stream.
    while (!dropping) {
      for (auto& s : streams) {
        if (!s.live()) continue;
        if (mode.mixing_until) keep_before_pause(s, *mode.mixing_until);
        place_first_audio(s, timeline, frames_mixed);
        if (auto done = resample_stream(s, scratch); !done) return std::unexpected(done.error());
        drop_passed_audio(s, frames_mixed);
      }
      if (!mode.resume_at && waits_for_slow_stream(streams, Clock::now())) break;
      const std::int64_t room = mode.mixing_until
                                    ? timeline.frame_at(*mode.mixing_until) - static_cast<std::int64_t>(frames_mixed)
                                    : std::numeric_limits<std::int64_t>::max();
      mix_streams(streams, scratch, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
      frames_mixed += scratch.input_mix.size();
      if (scratch.input_mix.empty()) break;
      if (auto shown = publish_spectrum(app, spectra, scratch.input_mix, scratch.output_mix); !shown) {
        return std::unexpected(std::move(shown.error()));
      }
      fatal = write_stem(writer, scratch.input_mix, scratch.output_mix);
      if (fatal || !mode.resume_at) break;
    }
    if (fatal) {
      // A full disk or a write error: the page says why the recording stopped.
      notify(app, fatal->message, "error");
      break;
    }
    if (mode.mixing_until && pause_audio_mixed(streams, mode, timeline, frames_mixed)) {
      // Silence for what no stream brought before the pause, then the pause proper.
      fatal = write_silence_until(writer, frames_mixed, timeline.frame_at(*mode.mixing_until));
      if (fatal) {
        notify(app, fatal->message, "error");
        break;
      }
      mode.mixing_until.reset();
      if (mode.resume_at) {
        resume(mode, timeline, streams, *mode.resume_at);
      } else {
        for (auto& s : streams) clear_queues(s);
      }
    }
    // While nothing is written (a pause, a slow stream) the header still catches up with what was.
    if (auto refreshed = writer.refresh_if_due(); !refreshed) {
      logs::warn(kTarget, "Failed to bring the stem header up to date: {}", refreshed.error());
    }

    // A stream whose input has ended may have been emptied by this cycle's mix: it is drained now,
    // not a wait later, so a stop does not sit out the loop's timeout.
    for (auto& s : streams) drop_partial_stream_buffer(s);

    // A drained stream whose last error has been read takes no further part; its record goes, and
    // with it the queues it grew while the loop was busy (a reconciliation holds the loop for
    // seconds), its ring and its resampler: device changes must not add up over a long recording.
    std::erase_if(streams, [](const CaptureStream& s) { return s.drained && s.final_error_read; });

    // Completion.
    const bool all_finished = std::none_of(streams.begin(), streams.end(), [](const auto& s) { return s.live(); });
    if (all_finished && mode.stop_requested) {
      // A disconnect this late needs no replacement: the recording is ending.
      (void)take_stream_errors(app, streams, fatal);
      logs::debug(kTarget, "Recording loop ending... stop: {}, all_finished: {}, error: {}", mode.stop_requested,
                  all_finished, fatal.has_value());
      break;
    }

    // Wait for a control message or a stream that may still deliver, at most 100 ms.
    core::Select select;
    if (mode.control_open) select.add(control);
    for (const auto& s : streams) {
      if (s.live() && !s.input_ended) select.add(s.waker);
    }
    (void)select.ready_timeout(kWaitTimeout);
  }

  // Ending. Up to the stop, silence stands where no device delivered (none had yet, or one was
  // slow or away): the stem is as long as the recording ran.
  if (!fatal && mode.stop_at) {
    fatal = write_silence_until(writer, frames_mixed, timeline.frame_at(*mode.stop_at));
    if (fatal) notify(app, fatal->message, "error");
  }
  if (auto finished = writer.finalize(); !finished) {
    logs::error(kTarget, "Failed to finalize recording: {}", finished.error());
    if (!fatal) {
      fatal = processing_failure(fmt::format("Failed to finalize recording: {}", finished.error()));
      notify(app, fatal->message, "error");
    }
  }
  if (fatal) return std::unexpected(std::move(*fatal));
  return {};
}

std::expected<void, AudioError> capture_thread_main(shell::App& app, core::Sender<std::monostate> recording_errors,
                                                    core::Receiver<CaptureControl> control, WavWriter writer,
                                                    std::vector<CaptureStream> streams, StemClock clock,
                                                    DisconnectRecovery recovery) {
  auto result = run_capture_loop(app, control, std::move(writer), std::move(streams), clock, recovery);
  if (!result) (void)recording_errors.send(std::monostate{});
  return result;
}

}  // namespace orvel::recording
