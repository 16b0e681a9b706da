// The capture/mix thread of one recording: drains every device stream's ring, resamples each
// stream to the recording rate, mixes capture devices into stem channel 0 and loopback devices
// into channel 1, emits "recording-spectrum" and appends the two mixes to the stem WAV.
#pragma once

#include "audio/recording/capture_control.h"
#include "audio/recording/capture_stream.h"
#include "audio/recording/resampler.h"
#include "audio/recording/placement_pass.h"
#include "audio/recording/wav_writer.h"
#include "core/audio_error.h"
#include "core/channel.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvel::shell {
class App;
}

namespace orvel::recording {

// First-in first-out samples; appends at the back, takes from the front without shifting every
// time. Storage that a long stretch (a hold-up's backlog) made large is given back once the queue
// no longer needs it.
class SampleQueue {
 public:
  std::size_t size() const { return data_.size() - head_; }
  std::size_t capacity() const { return data_.capacity(); }
  bool empty() const { return size() == 0; }
  std::span<const float> front(std::size_t count) const { return {data_.data() + head_, count}; }
  std::span<const float> back(std::size_t count) const { return {data_.data() + data_.size() - count, count}; }
  float operator[](std::size_t i) const { return data_[head_ + i]; }
  void append(std::span<const float> samples);
  void append_zeros(std::size_t count) { data_.resize(data_.size() + count, 0.0f); }
  void pop_front(std::size_t count);
  void clear();

 private:
  // What a queue keeps however it was used: a few seconds of audio, more than a cycle needs.
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 18;

  std::vector<float> data_;
  std::size_t head_ = 0;
};

// The thread's record of one device stream, kept for the whole recording; a finished stream is
// only flagged.
struct CaptureStream {
  core::Receiver<Wake> waker;
  core::Receiver<AudioError> errors;
  std::string device_id;
  ChunkConsumer ring;
  std::uint16_t channels = 0;
  std::uint32_t device_rate = 0;
  DeviceType device_type = DeviceType::Input;
  SampleQueue raw_samples;  // interleaved, device rate
  SampleQueue resampled;    // mono, recording rate, not yet mixed
  StreamResampler resampler;
  // Its timing and its place in the stem.
  StreamTiming timing;
  bool drained = false;      // input ended and both queues empty: no further part in anything
  // An audio thread sends its last error just before it ends, so a stream that drains in the
  // cycle it ended has its error channel read once more.
  bool final_error_read = false;

  bool live() const { return !drained; }
  std::size_t block_samples() const { return std::size_t{channels} * resampler.needed_input_frames(); }
};

// "Failed to create input resampler: {}" (RecordingStartFailed) when the rates give no valid ratio.
std::expected<CaptureStream, AudioError> create_input_resampler(std::string device_id, DeviceType device_type,
                                                                core::Receiver<Wake> waker,
                                                                core::Receiver<AudioError> errors, ChunkConsumer ring,
                                                                std::uint32_t device_rate, std::uint16_t channels,
                                                                std::uint32_t recording_rate);

// At the end of a stream's input: a remainder shorter than one block is dropped (and logged);
// then the stream is drained once both queues are empty.
void drop_partial_stream_buffer(CaptureStream& stream);

// What the loop does after a stream reports that its device was disconnected. Each step's
// failure is shown as a warning and the recording goes on.
struct DisconnectRecovery {
  // Re-enumerates the devices until two enumerations agree. Default: the managed settings::SettingsState.
  std::function<std::expected<void, AudioError>(shell::App&)> refresh_devices;
  // Brings the running streams in line with the selection; new streams come back as an
  // AttachStreams message. Empty: nothing to reconcile.
  std::function<std::expected<void, AudioError>(shell::App&)> reconcile_streams;
  // Where the recovery runs. Both steps wait for devices (a replacement's start, enumerations
  // until they agree), which must not hold the mix or a stop: the default runs it on a thread of
  // its own. Empty: on the loop's thread, before its next cycle.
  std::function<void(shell::App&, std::function<void()>)> run_elsewhere;

  static DisconnectRecovery with_device_refresh();
};

// The stem's format and the instant its first frame stands for (the click that started it).
struct StemClock {
  std::uint32_t rate = 0;
  std::chrono::steady_clock::time_point started_at;
};

// The loop; the writer is finalised on the way out (explicitly, or by its own release when the
// loop ends at once on a processing failure). Every stream's audio lands at the time it was
// captured; the stem is written kMixDelay behind the newest capture, so only audio that reaches the
// loop later than that is left out (and logged). What was captured before the start, during a
// pause or after the stop is not recorded, and silence stands where no stream delivered, up to the
// stop's instant. Once the writer runs short of room the user is told and `ask_stop` is called,
// once; the loop goes on until the stop comes, writing what it holds into the writer's reserve.
std::expected<void, AudioError> run_capture_loop(shell::App& app, const CaptureControlReceiver& control,
                                                 WavWriter writer, std::vector<CaptureStream> streams,
                                                 StemClock clock, const DisconnectRecovery& recovery,
                                                 const std::function<void()>& ask_stop = {});

// The thread body: the loop, then one message on the recording error channel if it failed or ran
// short of room. The channel closes when `recording_errors` goes with the thread.
std::expected<void, AudioError> capture_thread_main(shell::App& app, core::Sender<std::monostate> recording_errors,
                                                    CaptureControlReceiver control, WavWriter writer,
                                                    std::vector<CaptureStream> streams, StemClock clock,
                                                    DisconnectRecovery recovery);

// A mixed value as a 16-bit stem sample: scaled by 32767, limited, truncated toward zero.
std::int16_t stem_sample(float value);

}  // namespace orvel::recording
