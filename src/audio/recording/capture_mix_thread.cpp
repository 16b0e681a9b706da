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
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvel::recording {

namespace {

namespace logs = orvel::logs;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "orvel_recorder_lib::audio::recording::capture";
constexpr float kCaptureGain = 1.1f;
constexpr std::chrono::milliseconds kWaitTimeout{100};
// The stem is written in parts of at most this many frames, so that catching up after a long
// stretch (every device stalled for minutes) costs no more memory than a cycle does.
constexpr std::size_t kSliceFrames = 8192;

AudioError processing_failure(std::string message) {
  return AudioError(AudioErrorKind::RecordingProcessingFailure, std::move(message));
}

double frames_ms(std::int64_t frames, std::uint32_t rate) { return static_cast<double>(frames) * 1000.0 / rate; }

struct LoopMode {
  bool stop_requested = false;
  bool control_open = true;
  std::optional<Clock::time_point> stop_at;
};

// Moves every chunk in the ring into the stream's queue, with its capture time.
void empty_ring(CaptureStream& stream, const DelayClock& delay) {
  while (auto chunk = stream.ring.pop()) {
    if (stream.channels == 0 || stream.device_rate == 0) continue;
    const auto frames = static_cast<std::int64_t>(chunk->samples.size() / stream.channels);
    stream.raw_samples.append(std::span<const float>(chunk->samples).first(static_cast<std::size_t>(frames) * stream.channels));
    stream.timing.delivered(chunk->captured_at, frames, chunk->steps, delay.now());
  }
}

// Consumes every waker message, each followed by a full emptying of the ring.
void collect_samples(CaptureStream& stream, const DelayClock& delay) {
  while (true) {
    auto woken = stream.waker.try_recv();
    if (woken) {
      empty_ring(stream, delay);
      continue;
    }
    if (woken.error() == core::TryRecvError::Disconnected) {
      empty_ring(stream, delay);
      stream.timing.end();
    }
    break;
  }
}

// What the cycles work in, kept from one to the next so that mixing allocates nothing.
struct MixScratch {
  std::vector<float> mono;
  std::vector<float> resampled_block = std::vector<float>(StreamResampler::kBlockFrames);
  // Frames each stream's resampler put out this cycle (the meters show them at once).
  std::vector<std::size_t> fresh;
  std::vector<float> input_mix, output_mix;
  std::vector<std::uint8_t> input_count, output_count;
  // Per side, where the samples added since open_mix end, and whether some began before that:
  // only then can a frame hold more than one, and finish_side look at each.
  std::size_t input_end = 0, output_end = 0;
  bool input_overlap = false, output_overlap = false;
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
        hold_frames(static_cast<std::uint32_t>(recording_rate * kMeterHold.count() / 1000)),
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

  // A side's bands as the meters show them. Streams deliver at moments of their own, so a cycle
  // often has fresh audio of one side only: the other keeps its latest bands while the audio that
  // came without it is under kMeterHold long, rather than flashing to nothing, and then falls silent.
  struct Shown {
    SpectrumBands bands{};
    std::size_t frames_without = 0;  // of the other side's audio since this side's latest
  };
  static constexpr std::chrono::milliseconds kMeterHold{100};
  const std::uint32_t hold_frames;
  Shown input_shown, output_shown;

 private:
  nlohmann::ordered_json payload_;
  // Into payload_, whose keys never change after construction.
  nlohmann::ordered_json& input_bands_;
  nlohmann::ordered_json& output_bands_;
};

// "recording-spectrum" for both sides, from each side's fresh audio (none: its bands held); an
// event that cannot be sent is only logged.
std::expected<void, AudioError> publish_spectrum(shell::App& app, StemSpectra& spectra,
                                                 std::span<const float> input_mix, std::span<const float> output_mix) {
  for (auto [mix, other, analyzer, side] :
       {std::tuple(input_mix, output_mix.size(), &spectra.input, &spectra.input_shown),
        std::tuple(output_mix, input_mix.size(), &spectra.output, &spectra.output_shown)}) {
    if (mix.empty()) {
      side->frames_without += other;
      if (side->frames_without > spectra.hold_frames) side->bands = {};
      continue;
    }
    auto bands = analyzer->analyze(mix);
    if (!bands) return std::unexpected(processing_failure(fmt::format("Failed to analyze recording spectrum: {}", bands.error())));
    *side = {*bands, 0};
  }
  const auto& payload = spectra.payload(spectra.input_shown.bands, spectra.output_shown.bands);
  if (auto sent = app.emit_all_frequent("recording-spectrum", payload); !sent) {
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

// A stalled stream's audio let out of its resampler with silence after it (StreamTiming).
void flush_stalled_stream(CaptureStream& stream, const DelayClock& delay) {
  if (stream.channels == 0) return;
  const auto frames = stream.timing.flush_if_stalled(
      delay.now(), static_cast<std::int64_t>(stream.raw_samples.size() / stream.channels),
      static_cast<std::int64_t>(stream.resampler.needed_input_frames()));
  stream.raw_samples.append_zeros(static_cast<std::size_t>(frames) * stream.channels);
}

// Every whole block of the stream through its resampler, at the ratio that keeps it at its
// capture time. The frames are queued for their place in the stem.
std::expected<std::size_t, AudioError> resample_stream(CaptureStream& stream, MixScratch& scratch) {
  std::size_t produced = 0;
  while (true) {
    if (const double ratio = stream.timing.placement.next_ratio(); ratio != stream.resampler.ratio()) {
      stream.resampler.set_ratio(ratio);
    }
    const std::size_t block = stream.block_samples();
    if (block == 0) break;
    if (stream.raw_samples.size() < block) {
      // The last audio of a stream whose input has ended, in an open block: silence after it.
      const auto frames = stream.timing.complete_last_block(
          static_cast<std::int64_t>(stream.raw_samples.size() / stream.channels),
          static_cast<std::int64_t>(block / stream.channels));
      if (frames == 0) break;
      stream.raw_samples.append_zeros(static_cast<std::size_t>(frames) * stream.channels);
      continue;
    }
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
    stream.timing.placement.resampled(block_out.size(), stream.resampler.step());
    produced += block_out.size();
  }
  drop_partial_stream_buffer(stream);
  return produced;
}

// One side's frames: the samples of each stream that has one there, times the side's gain (exact
// for 1), summed from 0 in stream order; the sum itself when one stream contributed, its tanh when
// more did, 0 when none.
void finish_side(std::vector<float>& mix, const std::vector<std::uint8_t>& count, bool overlap) {
  if (!overlap) return;
  for (std::size_t i = 0; i < mix.size(); ++i) {
    if (count[i] > 1) mix[i] = std::tanh(mix[i]);
  }
}

// Each side's frames [0, frames), cleared: the sum of its streams' samples and how many are in it.
void open_mix(std::size_t frames, MixScratch& scratch) {
  scratch.input_mix.assign(frames, 0.0f);
  scratch.input_count.assign(frames, 0);
  scratch.output_mix.assign(frames, 0.0f);
  scratch.output_count.assign(frames, 0);
  scratch.input_end = scratch.output_end = 0;
  scratch.input_overlap = scratch.output_overlap = false;
}

// Adds `samples` to its side's frames from `offset` on.
void add_to_mix(const CaptureStream& stream, std::span<const float> samples, std::size_t offset, MixScratch& scratch) {
  const bool input = stream.device_type == DeviceType::Input;
  auto& mix = input ? scratch.input_mix : scratch.output_mix;
  auto& count = input ? scratch.input_count : scratch.output_count;
  const float gain = input ? kCaptureGain : 1.0f;
  if (samples.empty()) return;
  auto& end = input ? scratch.input_end : scratch.output_end;
  if (offset < end) (input ? scratch.input_overlap : scratch.output_overlap) = true;
  end = std::max(end, offset + samples.size());
  // Through pointers of its own: a store to a count may alias anything, and would have the
  // vectors' data reloaded for every frame.
  float* mixed = mix.data() + offset;
  std::uint8_t* counted = count.data() + offset;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    mixed[i] += samples[i] * gain;
    ++counted[i];
  }
}

// The newest audio of each side, as it came out of the resamplers this cycle, for the meters: the
// input's and the output's frames at the front of their mixes.
std::pair<std::size_t, std::size_t> mix_fresh(const std::vector<CaptureStream>& streams, MixScratch& scratch) {
  std::size_t input_frames = 0, output_frames = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto& frames = streams[i].device_type == DeviceType::Input ? input_frames : output_frames;
    frames = std::max(frames, scratch.fresh[i]);
  }
  open_mix(std::max(input_frames, output_frames), scratch);
  for (std::size_t i = 0; i < streams.size(); ++i) add_to_mix(streams[i], streams[i].resampled.back(scratch.fresh[i]), 0, scratch);
  finish_side(scratch.input_mix, scratch.input_count, scratch.input_overlap);
  finish_side(scratch.output_mix, scratch.output_count, scratch.output_overlap);
  return {input_frames, output_frames};
}

void log_jump(const CaptureStream& stream, std::int64_t jumped, std::uint32_t rate) {
  if (jumped > 0) {
    logs::info(kTarget, {{"device_id", stream.device_id}, {"gap_ms", frames_ms(jumped, rate)}},
               "A {} stream delivered again after a stretch without audio; its audio goes on at its capture time",
               device_type_debug(stream.device_type));
  } else {
    logs::warn(kTarget, {{"device_id", stream.device_id}, {"ms", frames_ms(-jumped, rate)}},
               "A {} stream's audio belongs earlier than its count said; it goes on at its capture time",
               device_type_debug(stream.device_type));
  }
}

// Takes the stream's audio for stem frames [from, until) into the part being mixed, and leaves out
// what is not recorded at the front of its queue: audio captured before the start or during a
// pause, and audio for frames the stem already holds, which came later than the mix's delay.
// Returns the frames of the latter.
std::int64_t take_stream_audio(CaptureStream& stream, const StemTimeline& timeline, std::int64_t from,
                               std::int64_t until, MixScratch& scratch) {
  std::int64_t late = 0;
  place_stream_audio(stream.timing, timeline, from, until, [&](const TakenAudio& taken) {
    if (taken.jumped != 0) log_jump(stream, taken.jumped, timeline.rate());
    if (taken.kind == TakenAudio::Kind::Late) late += static_cast<std::int64_t>(taken.frames);
    if (taken.kind == TakenAudio::Kind::Mixed) {
      add_to_mix(stream, stream.resampled.front(taken.frames), static_cast<std::size_t>(taken.at - from), scratch);
    }
    stream.resampled.pop_front(taken.frames);
  });
  return late;
}

// Mixes every stream's audio from stem frame `written` up to `until` into the stem, in parts. With no `until`
// (a stop that names no instant), as far as the streams brought audio.
std::optional<AudioError> mix_until(std::vector<CaptureStream>& streams, const StemTimeline& timeline,
                                    std::optional<std::int64_t> until, std::int64_t& written, WavWriter& writer,
                                    MixScratch& scratch) {
  std::vector<std::int64_t> late(streams.size(), 0);
  const auto any_queued = [&] {
    return std::any_of(streams.begin(), streams.end(),
                       [](const CaptureStream& s) { return s.timing.placement.queued() > 0; });
  };
  while (true) {
    const std::int64_t end = until.value_or(std::numeric_limits<std::int64_t>::max());
    const auto frames = static_cast<std::size_t>(std::clamp<std::int64_t>(end - written, 0, kSliceFrames));
    open_mix(frames, scratch);
    for (std::size_t i = 0; i < streams.size(); ++i) {
      late[i] += take_stream_audio(streams[i], timeline, written, written + static_cast<std::int64_t>(frames),
                                   scratch);
    }
    if (frames == 0) break;
    std::size_t used = frames;
    if (!until && !any_queued()) {
      // The last part ends with the last stream's audio.
      used = 0;
      for (std::size_t i = 0; i < frames; ++i) {
        if (scratch.input_count[i] + scratch.output_count[i] > 0) used = i + 1;
      }
    }
    finish_side(scratch.input_mix, scratch.input_count, scratch.input_overlap);
    finish_side(scratch.output_mix, scratch.output_count, scratch.output_overlap);
    if (auto failed = write_stem(writer, std::span(scratch.input_mix).first(used), std::span(scratch.output_mix).first(used))) {
      return failed;
    }
    written += static_cast<std::int64_t>(used);
    if (used < frames) break;
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (late[i] == 0) continue;
    logs::warn(kTarget,
               {{"device_id", streams[i].device_id}, {"frames", late[i]}, {"ms", frames_ms(late[i], timeline.rate())}},
               "Dropped {} audio that came after the stem had passed its place", device_type_debug(streams[i].device_type));
  }
  return std::nullopt;
}

// How far the stem can be written now, in stem frames (never back).
std::int64_t mix_horizon(const std::vector<CaptureStream>& streams, const StemTimeline& timeline,
                         const DelayClock& delay, std::int64_t written) {
  MixHorizon horizon(delay.now());
  for (const auto& s : streams) horizon.add(s.timing);
  return horizon.until(timeline, written);
}

// Until a control message comes or a stream that may still deliver does, at most kWaitTimeout.
void wait_for_control_or_audio(const CaptureControlReceiver& control, const LoopMode& mode,
                               const std::vector<CaptureStream>& streams) {
  core::Select select;
  if (mode.control_open) select.add(control.messages());
  for (const auto& s : streams) {
    if (s.live() && !s.timing.input_ended) select.add(s.waker);
  }
  (void)select.ready_timeout(kWaitTimeout);
}

// Every waiting control message. Fails when an attached stream cannot be taken over.
std::expected<void, AudioError> take_control(const CaptureControlReceiver& control, LoopMode& mode,
                                             StemTimeline& timeline, std::vector<CaptureStream>& streams,
                                             std::uint32_t recording_rate) {
  while (mode.control_open) {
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
        timeline.pause(message->at.value_or(Clock::now()));
        break;
      case CaptureControl::Kind::Resume:
        timeline.resume(message->at.value_or(Clock::now()));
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

}  // namespace

void SampleQueue::append(std::span<const float> samples) {
  // Reclaim the consumed front once it is at least half of the storage; the storage itself too
  // when it is many times what is left, which costs no more than moving what is left.
  if (head_ > 0 && head_ * 2 >= data_.size()) {
    const std::size_t needed = size() + samples.size();
    if (data_.capacity() > kKeptCapacity && data_.capacity() > 4 * needed) {
      std::vector<float> smaller;
      smaller.reserve(std::max(2 * needed, kKeptCapacity));
      smaller.assign(data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end());
      data_.swap(smaller);
    } else {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    }
    head_ = 0;
  }
  data_.insert(data_.end(), samples.begin(), samples.end());
}

void SampleQueue::pop_front(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == data_.size()) clear();
}

void SampleQueue::clear() {
  if (data_.capacity() > kKeptCapacity) {
    std::vector<float>().swap(data_);
  } else {
    data_.clear();
  }
  head_ = 0;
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
                       .timing = StreamTiming(device_rate, recording_rate),
                       .drained = false,
                       .final_error_read = false};
}

void drop_partial_stream_buffer(CaptureStream& stream) {
  if (!stream.timing.input_ended) return;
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


std::expected<void, AudioError> run_capture_loop(shell::App& app, const CaptureControlReceiver& control,
                                                 WavWriter writer, std::vector<CaptureStream> streams,
                                                 StemClock clock, const DisconnectRecovery& recovery,
                                                 const std::function<void()>& ask_stop) {
  const std::uint32_t recording_rate = clock.rate;
  StemTimeline timeline(clock.started_at, clock.rate);
  LoopMode mode;
  DelayClock delay(2 * kWaitTimeout);
  std::optional<AudioError> fatal;
  StemSpectra spectra(recording_rate);
  MixScratch scratch;
  std::int64_t written = 0;  // stem frames
  bool stop_asked = false;

  while (true) {
    logs::trace(kTarget, "Running capture loop...");

    // At most one error from each stream.
    const bool reconcile_needed = take_stream_errors(app, streams, fatal);

    // A stream error other than a disconnect ends the recording.
    if (fatal) break;

    // A disconnected device: re-enumerate, then reconcile.
    if (reconcile_needed) recover_from_disconnect(app, recovery);

    // Samples out of the rings, through the resamplers; the meters show them at once. Then the
    // control messages, all of those waiting: after the audio is in, so that every resume sent
    // before any of it came is known when the mix decides what a pause leaves out (a cycle can
    // run long, and a resume and the audio after it come while it runs). A stream they attach is
    // taken in at once, and the messages read again after it. A command that has read its
    // instant but is not queued yet may be older than audio taken in here: nothing is mixed
    // until it has come.
    delay.tick(Clock::now());
    scratch.fresh.clear();
    std::size_t taken_in = 0;
    bool command_in_flight = false;
    do {
      scratch.fresh.resize(streams.size(), 0);
      for (std::size_t i = taken_in; i < streams.size(); ++i) {
        auto& s = streams[i];
        if (!s.live()) continue;
        s.timing.join(Clock::now(), delay.now());
        collect_samples(s, delay);
        flush_stalled_stream(s, delay);
        auto produced = resample_stream(s, scratch);
        if (!produced) return std::unexpected(std::move(produced.error()));
        scratch.fresh[i] = *produced;
      }
      taken_in = streams.size();
      command_in_flight = command_in_flight || control.in_flight();
      if (auto applied = take_control(control, mode, timeline, streams, recording_rate); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
    } while (streams.size() > taken_in);
    if (!timeline.paused() && std::any_of(scratch.fresh.begin(), scratch.fresh.end(), [](auto n) { return n > 0; })) {
      const auto [input_frames, output_frames] = mix_fresh(streams, scratch);
      if (auto shown = publish_spectrum(app, spectra, std::span(scratch.input_mix).first(input_frames),
                                        std::span(scratch.output_mix).first(output_frames));
          !shown) {
        return std::unexpected(std::move(shown.error()));
      }
    }

    if (command_in_flight) {
      // Its sending wakes the loop.
      wait_for_control_or_audio(control, mode, streams);
      continue;
    }

    // The stem, up to where every stream's audio is in: once the stop has come and every stream's
    // input has ended, all of it, up to the stop's instant.
    const bool ending = mode.stop_requested && std::all_of(streams.begin(), streams.end(), [](const CaptureStream& s) {
                          return s.timing.input_ended || s.drained;
                        });
    std::optional<std::int64_t> until;
    if (!ending) {
      until = mix_horizon(streams, timeline, delay, written);
    } else if (mode.stop_at) {
      until = timeline.frame_from(*mode.stop_at);
    }
    fatal = mix_until(streams, timeline, until, written, writer, scratch);
    if (fatal) {
      // A full disk or a write error: the page says why the recording stopped.
      notify(app, fatal->message, "error");
      break;
    }
    if (ending) {
      // What the streams captured after the stop is not recorded.
      for (auto& s : streams) {
        s.resampled.clear();
        s.timing.placement.consume({StreamPlacement::Run::Kind::Omit}, s.timing.placement.queued());
      }
    }
    // While nothing is written (a pause, the mix's delay) the header still catches up with what was.
    if (auto refreshed = writer.refresh_if_due(); !refreshed) {
      logs::warn(kTarget, "Failed to bring the stem header up to date: {}", refreshed.error());
    }
    // The disk is filling up: the recording ends here, and what the mix still holds goes into the
    // room the writer kept.
    if (writer.short_of_room() && !stop_asked && !mode.stop_requested) {
      stop_asked = true;
      logs::warn(kTarget, "The disk has no room left past the recording's reserve; stopping the recording");
      notify(app, "The disk is full: the recording stopped and keeps everything recorded until now.", "error");
      if (ask_stop) ask_stop();
    }

    // A stream whose input has ended may have been emptied by this cycle's mix: it is drained now,
    // not a wait later, so a stop does not sit out the loop's timeout.
    for (auto& s : streams) drop_partial_stream_buffer(s);

    // A drained stream whose last error has been read takes no further part; its record goes, and
    // with it its ring and its resampler: device changes must not add up over a long recording.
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

    wait_for_control_or_audio(control, mode, streams);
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
                                                    CaptureControlReceiver control, WavWriter writer,
                                                    std::vector<CaptureStream> streams, StemClock clock,
                                                    DisconnectRecovery recovery) {
  bool asked = false;
  auto result = run_capture_loop(app, control, std::move(writer), std::move(streams), clock, recovery, [&] {
    asked = true;
    (void)recording_errors.send(std::monostate{});
  });
  if (!result && !asked) (void)recording_errors.send(std::monostate{});
  return result;
}

}  // namespace orvel::recording
