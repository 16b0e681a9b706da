// The audio thread of one device stream: opens the device on the audio server (a render device
// through its sink's monitor, which is loopback), reports its format, captures, cuts chunks of
// about 20 ms, stamps each with its capture time (capture_clock.h), converts them to 32-bit float
// and pushes them into the stream's ring, ringing the waker after each chunk.
#pragma once

#include "audio/recording/capture_clock.h"
#include "audio/recording/sample_format.h"
#include "audio/recording/stream_placement.h"
#include "core/audio_error.h"
#include "core/channel.h"
#include "core/spsc_ring.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace orvel::recording {

// One element of a stream's ring.
struct SampleChunk {
  // When its first sample was captured, by the audio server's timing of the stream (a loopback's:
  // when the sink handed it to its monitor). Consecutive chunks follow each other by their length
  // whenever the device captured without a break, however late or bunched they came (a program
  // or server held up, a burst from an idle device); where the device captured nothing for a
  // while (a suspended source), the next chunk's stamp is that much later than its count.
  // Chunks wait for the server's word where the stamps look wrong (and the first ones for the
  // first few snapshots): a round trip or a few fragments as a rule, at most kCaptureSnapshotWait,
  // after which they go with the best estimate.
  std::chrono::steady_clock::time_point captured_at;
  std::vector<float> samples;  // interleaved in the device's channel order
  // The stamps moved here, as the capture clock decided (ChunkStamp::steps): the device skipped
  // time before this chunk (a PipeWire graph that missed a cycle), or an earlier account was wrong.
  bool steps = false;
};

using Wake = std::monostate;
// A stop. With `keep_until` (a recording's stop instant) the stream reads on until it has what its
// device captured before that instant, or the server holds nothing more from before it, or
// kStopWait has passed; without, it ends with what the server has sent so far.
struct StopSignal {
  std::optional<std::chrono::steady_clock::time_point> keep_until;
};
using Flowing = std::monostate;
using StreamResult = std::expected<void, AudioError>;
using ChunkProducer = core::RingProducer<SampleChunk>;
using ChunkConsumer = core::RingConsumer<SampleChunk>;

// How much audio the server gathers before it sends a fragment. One fragment per ~20 ms chunk:
// bench/capture_fragment_bench.cpp measured the server's cost at 20 ms at about 60% of its cost
// at 10 ms and half of it at 5 ms.
inline constexpr std::chrono::milliseconds kCaptureFragment{20};
// The longest a new stream waits for its first audio before it says it is flowing anyway. An idle
// source (or the monitor of an idle sink) sends nothing to a new stream until its next render,
// up to 2 s later, and what it rendered before the stream came is not sent at all.
inline constexpr std::chrono::milliseconds kFirstAudioWait{3000};
// The longest a stopping stream waits for audio captured before the stop: the mix's delay. A
// running recording keeps what reaches it within that of its capture, so a stop keeps the same (a
// backlog the server still holds after a hold-up), and a device that sends nothing more holds the
// stop up no longer than the mix would have waited for it.
inline constexpr std::chrono::milliseconds kStopWait = kMixDelay;

struct CaptureThreadContext {
  core::Sender<Wake> waker;
  core::Sender<AudioError> errors;
  std::string device_id;
  core::OneshotSender<StreamFormat> format;
  core::OneshotReceiver<ChunkProducer> producer;
  core::OneshotReceiver<StopSignal> stop;
  DeviceType device_type = DeviceType::Input;
  std::chrono::milliseconds fragment = kCaptureFragment;
  // Sent once the first audio has arrived, or kFirstAudioWait after the stream started.
  core::OneshotSender<Flowing> flowing;
};

// The thread's whole body. Its result is the thread's result; a failure is also sent, once, on
// the stream error channel before the waker channel closes.
StreamResult pulse_capture_thread(CaptureThreadContext context);

// ---- the parts of the capture loop, for tests -------------------------------------------------

// Bytes between the packet reader and the chunk cutter, first in first out.
class ByteQueue {
 public:
  void reserve(std::size_t bytes) { buffer_.reserve(bytes); }
  std::size_t size() const { return buffer_.size() - head_; }
  void append(std::span<const std::uint8_t> bytes);
  void append_zeros(std::size_t count);
  // The first `count` bytes (count <= size()), valid until the next change.
  std::span<const std::uint8_t> front(std::size_t count) const { return {buffer_.data() + head_, count}; }
  void pop(std::size_t count);

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t head_ = 0;
};

// The discontinuities of the current window; a finished window's copy carries its length.
struct DiscontinuityStats {
  std::uint64_t count = 0;
  std::uint64_t silent_count = 0;
  std::uint64_t total_bytes_read = 0;
  std::uint64_t max_packet_frames = 0;
  std::uint64_t max_bytes_read = 0;
  std::optional<std::chrono::steady_clock::time_point> window_start;
  std::uint64_t window_ms = 0;  // set in a finished window's summary, reported when at least 5 s long
};

// One packet: `data` null is a hole in the stream (silence of its full length).
struct CapturePacket {
  const std::uint8_t* data = nullptr;
  std::size_t bytes = 0;
  bool silent = false;
  bool discontinuity = false;
};

// Appends the packet's whole frames (zeros for a silent packet or a hole) and counts a
// discontinuity; a finished window's summary is logged and returned.
std::optional<DiscontinuityStats> append_capture_packet(ByteQueue& queue, const CapturePacket& packet,
                                                        std::size_t block_align, DiscontinuityStats& stats,
                                                        DeviceType device_type,
                                                        std::chrono::steady_clock::time_point now);

// What became of the chunks handed to the ring.
enum class Delivery : std::uint8_t {
  Delivered,
  ConsumerGone,  // the waker's receiver is gone: the capture/mix thread has ended
};

// How much of the queue goes into the ring.
enum class Cut : std::uint8_t {
  Whole,  // whole chunks only
  Rest,   // the remainder too: the device has gone quiet, and its last audio must not wait for more
  All,    // the remainder too, and what the clock cannot stamp on its estimate: the stream ends
};

// Cuts whole chunks (and as `cut` says the remainder) into the ring, ringing the waker after each.
// With a clock, each chunk is stamped with the capture instant of its first byte, the queue's first
// byte being byte `front_index` of the stream; a chunk the clock cannot stamp yet stays queued
// (with Cut::All it goes with the clock's estimate). Without, a chunk is stamped when it is cut.
std::expected<Delivery, AudioError> push_capture_chunk(ByteQueue& queue, std::size_t chunk_bytes, CaptureSampleFormat format,
                                ChunkProducer& producer, const core::Sender<Wake>& waker, DeviceType device_type,
                                Cut cut, CaptureClock* clock = nullptr, std::uint64_t front_index = 0);

}  // namespace orvel::recording
