/*
 * Tests how captured bytes become sample chunks. push_capture_chunk cuts a ByteQueue into
 * fixed-size chunks, pushes them into a single-producer ring and sends a Wake for each one, and
 * can stamp each chunk from a CaptureClock. append_capture_packet turns device packets into queued
 * bytes and sums discontinuities into windowed reports. A capture thread pointed at a missing
 * PulseAudio server must report its error before it closes the waker. Each push test builds a
 * fresh Pipe, so ring and wake counts start from zero.
 */
#include "audio/recording/capture_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 48000 Hz stereo float: 960-frame chunks of 7680 bytes.
constexpr std::size_t kBlock = 8;
// One chunk is 960 frames of 8 bytes, or 7680 bytes, which the Float32 format turns into 1920
// samples; 1000 left-over bytes become 250 samples.
constexpr std::size_t kChunkBytes = 960 * kBlock;

// Fills the queue with zero bytes only; these tests look at sizes and stamps, not sample values.
ByteQueue queue_of(std::size_t bytes) {
  ByteQueue queue;
  std::vector<std::uint8_t> data(bytes, 0);
  queue.append(data);
  return queue;
}

// Holds both ends of the chunk ring and of the wake channel, so a test can push at one end and
// inspect the other.
struct Pipe {
  std::pair<ChunkProducer, ChunkConsumer> ring;
  std::pair<core::Sender<Wake>, core::Receiver<Wake>> waker = core::channel<Wake>();
  explicit Pipe(std::size_t capacity) : ring(core::spsc_ring<SampleChunk>(capacity)) {}

  // Drains the ring, so a second call only sees chunks pushed since the first.
  std::vector<std::size_t> chunk_sizes() {
    std::vector<std::size_t> sizes;
    while (auto chunk = ring.second.pop()) sizes.push_back(chunk->samples.size());
    return sizes;
  }
  // Counts wakes by draining the channel with try_recv until it yields nothing.
  std::size_t wakes() {
    std::size_t n = 0;
    while (waker.second.try_recv()) ++n;
    return n;
  }
};

TEST(PushCaptureChunk, cuts_whole_chunks_and_the_rest_only_when_the_device_is_quiet_or_stopping) {
  struct Case {
    const char* name;
    std::size_t queued;
    Cut cut;
    std::vector<std::size_t> chunks;
    std::size_t left;
  };
  // Whole leaves a remainder shorter than a chunk in the queue, while All and Rest push it as a
  // short last chunk: 2 × 7680 + 1000 bytes gives 1920 and 1920 samples, plus 250 under All or
  // Rest.
  const std::vector<Case> cases = {
      {"two chunks and a remainder", 2 * kChunkBytes + 1000, Cut::Whole, {1920, 1920}, 1000},
      {"the remainder as a short last chunk", 2 * kChunkBytes + 1000, Cut::All, {1920, 1920, 250}, 0},
      {"a quiet device's remainder as well", 2 * kChunkBytes + 1000, Cut::Rest, {1920, 1920, 250}, 0},
      {"less than a chunk waits", 1000, Cut::Whole, {}, 1000},
      {"a stop with 1000 bytes pushes 250 samples", 1000, Cut::All, {250}, 0},
      {"a stop with nothing queued pushes nothing", 0, Cut::All, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(16);
    auto queue = queue_of(c.queued);
    ASSERT_EQ(push_capture_chunk(queue, kChunkBytes, CaptureSampleFormat::Float32, pipe.ring.first,
                                 pipe.waker.first, DeviceType::Input, c.cut),
              Delivery::Delivered);
    EXPECT_EQ(pipe.chunk_sizes(), c.chunks);
    // Every pushed chunk, whole or short, is followed by one wake, so the wake count equals the
    // chunk count.
    EXPECT_EQ(pipe.wakes(), c.chunks.size());
    EXPECT_EQ(queue.size(), c.left);
  }
}

TEST(PushCaptureChunk, each_chunk_is_stamped_by_the_clock_and_waits_while_the_clock_cannot_tell) {
  constexpr std::uint64_t kBytesPerSecond = 48000 * kBlock;
  // 384000 bytes per second is 48000 frames of 8 bytes, so a 7680-byte chunk covers 20 ms.
  CaptureClock clock(kBytesPerSecond, 20ms, kBlock);
  Pipe pipe(16);
  // Bytes 1000 on of the stream: three chunks arrived, and no snapshot of the server's yet.
  constexpr std::uint64_t kFront = 1000 * kChunkBytes;
  auto queue = queue_of(3 * kChunkBytes);
  const auto now = Clock::now();
  clock.arrived(kFront + 3 * kChunkBytes, now);
  // A device gone quiet does not hurry them either: a guess could put them far from their place.
  for (const Cut cut : {Cut::Whole, Cut::Rest}) {
    ASSERT_EQ(push_capture_chunk(queue, kChunkBytes, CaptureSampleFormat::Float32, pipe.ring.first, pipe.waker.first,
                                 DeviceType::Input, cut, &clock, kFront),
              Delivery::Delivered);
    // With no snapshot the clock cannot place the bytes, so nothing leaves the queue, even under
    // Cut::Rest.
    EXPECT_TRUE(pipe.chunk_sizes().empty());
    EXPECT_EQ(queue.size(), 3 * kChunkBytes);
  }
  // The server, asked three times: the last of them was captured 100 ms ago, so the first began
  // 160 ms ago.
  for (int i = 0; i < 3; ++i) {
    clock.requested(now);
    // Each snapshot places stream byte kFront + 23040 at 95 ms ago with 5 ms more, so the third
    // chunk ends 100 ms back; stepping back 20 ms per chunk gives starts at 120, 140 and 160 ms
    // ago.
    clock.snapshot({now - 95ms, kFront + 3 * kChunkBytes, 5ms});
  }
  ASSERT_EQ(push_capture_chunk(queue, kChunkBytes, CaptureSampleFormat::Float32, pipe.ring.first, pipe.waker.first,
                               DeviceType::Input, Cut::Whole, &clock, kFront),
            Delivery::Delivered);
  for (const auto ago : {160ms, 140ms, 120ms}) {
    SCOPED_TRACE(ago.count());
    auto chunk = pipe.ring.second.pop();
    ASSERT_TRUE(chunk);
    // Each stamp is the capture time of the chunk's first byte, oldest chunk first, 20 ms apart.
    EXPECT_EQ(chunk->captured_at, now - ago);
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST(PushCaptureChunk, a_stopping_stream_flushes_what_waits_with_the_clocks_estimate) {
  constexpr std::uint64_t kBytesPerSecond = 48000 * kBlock;
  CaptureClock clock(kBytesPerSecond, 20ms, kBlock);
  Pipe pipe(16);
  auto queue = queue_of(kChunkBytes + 1000);
  const auto now = Clock::now();
  // The front is at position 0, and byte 8680 arrived now; under Cut::All both the 7680-byte chunk
  // and the 1000-byte rest leave the queue even without a snapshot.
  clock.arrived(kChunkBytes + 1000, now);
  ASSERT_EQ(push_capture_chunk(queue, kChunkBytes, CaptureSampleFormat::Float32, pipe.ring.first, pipe.waker.first,
                               DeviceType::Input, Cut::All, &clock, 0),
            Delivery::Delivered);
  auto first = pipe.ring.second.pop();
  auto second = pipe.ring.second.pop();
  ASSERT_TRUE(first && second);
  // Without a snapshot the newest byte counts as captured when it arrived.
  EXPECT_EQ(second->captured_at, now - 1000 * 1'000'000'000ns / kBytesPerSecond);
  EXPECT_EQ(second->captured_at - first->captured_at, 20ms);
}

TEST(PushCaptureChunk, a_full_ring_fails_the_stream_and_a_gone_waker_ends_it_quietly) {
  {
    Pipe pipe(1);
    auto queue = queue_of(2 * kChunkBytes);
    // The ring holds one chunk, so the first of the two chunks fits, the second is refused, and
    // the call returns an error instead of Delivered.
    auto pushed = push_capture_chunk(queue, kChunkBytes, CaptureSampleFormat::Float32, pipe.ring.first,
                                     pipe.waker.first, DeviceType::Output, Cut::Whole);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, AudioErrorCode::on(AudioErrorKind::StreamProcessingFailure, DeviceType::Output));
    EXPECT_EQ(pushed.error().message, "Failed to push input samples to ring buffer: the buffer is full (1920 samples lost)");
    EXPECT_EQ(pipe.chunk_sizes().size(), 1u);  // the refused chunk is lost, the first stays
  }
  {
    Pipe pipe(4);
    { auto gone = std::move(pipe.waker.second); }
    auto queue = queue_of(kChunkBytes);
    auto pushed = push_capture_chunk(queue, kChunkBytes, CaptureSampleFormat::Float32, pipe.ring.first,
                                     pipe.waker.first, DeviceType::Input, Cut::Whole);
    // The capture/mix thread has ended: nothing for the user to hear about.
    EXPECT_EQ(pushed, Delivery::ConsumerGone);
    EXPECT_EQ(pipe.chunk_sizes().size(), 1u);  // pushed before the wake-up
  }
}

TEST(CapturePackets, silent_packets_and_holes_become_zeros_of_their_full_length) {
  const std::vector<std::uint8_t> loud(16, 0x7F);
  DiscontinuityStats stats;
  ByteQueue queue;
  const auto now = Clock::now();
  // The third flag marks the packet silent, so its 16 bytes are queued as zeros although the data
  // holds 0x7F.
  append_capture_packet(queue, {loud.data(), 16, true, false}, kBlock, stats, DeviceType::Input, now);
  // A null-data packet flagged silent and discontinuous still adds its full 24 bytes as zeros, and
  // it is the only packet counted in stats.
  append_capture_packet(queue, {nullptr, 24, true, true}, kBlock, stats, DeviceType::Input, now);
  // 12 bytes are 1.5 frames of 8, and only the whole frame is queued, so the queue holds 16 + 24 +
  // 8 = 48 bytes.
  append_capture_packet(queue, {loud.data(), 12, false, false}, kBlock, stats, DeviceType::Input, now);  // 1.5 frames
  ASSERT_EQ(queue.size(), 48u);
  auto bytes = queue.front(48);
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.begin() + 40, [](std::uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(bytes.begin() + 40, bytes.end(), [](std::uint8_t b) { return b == 0x7F; }));
  // Only the discontinuous packet is counted; the first packet, silent but continuous, leaves
  // stats alone.
  EXPECT_EQ(stats.count, 1u);
  EXPECT_EQ(stats.silent_count, 1u);
  EXPECT_EQ(stats.total_bytes_read, 24u);
}

TEST(CapturePackets, discontinuities_are_summed_per_window_of_five_seconds) {
  DiscontinuityStats stats;
  ByteQueue queue;
  const auto start = Clock::now();
  const std::vector<std::uint8_t> data(80, 1);
  auto at = [&](std::chrono::milliseconds offset, std::size_t bytes) {
    return append_capture_packet(queue, {data.data(), bytes, false, true}, kBlock, stats, DeviceType::Output,
                                 start + offset);
  };
  // Packets at 0 and 3000 ms fall inside the five-second window that began at 0, so no summary is
  // returned.
  EXPECT_FALSE(at(0ms, 16));
  EXPECT_FALSE(at(3000ms, 80));
  // At 6000 ms the window is past five seconds, and the summary includes this packet: 16 + 80 + 8
  // = 104 bytes, with the largest packet 80 bytes or 10 frames.
  auto summary = at(6000ms, 8);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->count, 3u);
  EXPECT_EQ(summary->silent_count, 0u);
  EXPECT_EQ(summary->total_bytes_read, 104u);
  EXPECT_EQ(summary->max_packet_frames, 10u);
  EXPECT_EQ(summary->max_bytes_read, 80u);
  EXPECT_EQ(summary->window_ms, 6000u);
  // A summary clears the window, and the next packet opens a fresh one with a count of 1.
  EXPECT_FALSE(stats.window_start);
  EXPECT_FALSE(at(7000ms, 8));
  EXPECT_EQ(stats.count, 1u);
  EXPECT_EQ(stats.window_start, start + 7000ms);
}

TEST(CaptureThread, a_failing_stream_sends_its_error_before_the_waker_closes) {
  // No server listens at this socket path, so the thread fails while enumerating devices.
  setenv("PULSE_SERVER", "unix:/nonexistent/orvel-no-server", 1);
  auto [waker_sender, waker] = core::channel<Wake>();
  auto [error_sender, errors] = core::channel<AudioError>();
  auto [format_sender, format] = core::oneshot<StreamFormat>();
  auto [producer_sender, producer_receiver] = core::oneshot<ChunkProducer>();
  auto [stop_sender, stop_receiver] = core::oneshot<StopSignal>();
  CaptureThreadContext context{std::move(waker_sender),      std::move(error_sender),  "mic",
                               std::move(format_sender),     std::move(producer_receiver), std::move(stop_receiver),
                               DeviceType::Input,                 kCaptureFragment,         {}};
  // The thread owns the whole context, so its senders close when it returns.
  std::thread thread([context = std::move(context)]() mutable { (void)pulse_capture_thread(std::move(context)); });
  // recv blocks until the thread drops the wake sender and then reports a closed channel; the
  // error has been sent by then, so try_recv finds it without waiting.
  EXPECT_FALSE(waker.recv());  // closed
  auto error = errors.try_recv();
  thread.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, AudioErrorCode::on(AudioErrorKind::DeviceNotFound, DeviceType::Input));
  EXPECT_TRUE(error->message.starts_with("Failed to enumerate PulseAudio devices: ")) << error->message;
  // After the one error the channel is disconnected, not merely empty.
  EXPECT_EQ(errors.try_recv().error(), core::TryRecvError::Disconnected);  // once only
  // The format oneshot closes without a value because the stream never started.
  EXPECT_FALSE(format.recv());
}

}  // namespace
}  // namespace orvel::recording
