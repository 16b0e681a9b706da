#include "audio/recording/capture_thread.h"

#include "audio/backend/pulse_connection.h"
#include "logs/log.h"

#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace orvel::recording {

namespace {

namespace logs = orvel::logs;
namespace backend = orvel::audio::backend;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "orvel_recorder_lib::audio::windows";
// The longest the capture loop waits for the server before it looks at its stop signal again.
// While the device delivers, a fragment ends the wait every kCaptureFragment; the limit only
// matters for a device that has gone quiet, so it is long enough not to wake the thread for nothing.
constexpr std::chrono::milliseconds kCaptureWait{100};
constexpr std::chrono::seconds kDiscontinuityWindow{5};
// How long a device may send nothing before the part chunk it left goes to the mix. The mix waits
// kMixDelay for a stream that stops delivering; the last audio before a stall (a suspended device)
// must reach it within that, not when the device comes back.
constexpr std::chrono::milliseconds kQuietDeviceCut = kMixDelay / 4;

std::unexpected<AudioError> fail(AudioErrorKind kind, DeviceType type, std::string message) {
  return std::unexpected(AudioError(kind, type, std::move(message)));
}

std::string_view snapshot_effect_name(SnapshotEffect effect) {
  switch (effect) {
    case SnapshotEffect::First: return "first";
    case SnapshotEffect::Followed: return "followed";
    case SnapshotEffect::Unsure: return "a jump to confirm";
    case SnapshotEffect::Jumped: return "a jump";
  }
  return "?";
}

// The record stream on one source, torn down with its connection.
class PulseCapture {
 public:
  explicit PulseCapture(std::unique_ptr<backend::PulseConnection> connection) : connection_(std::move(connection)) {}
  ~PulseCapture() {
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  backend::PulseConnection& connection() { return *connection_; }
  pa_stream* stream() const { return stream_; }
  // What the server has delivered and is not yet read, as its read callback last said (it gives
  // the whole queue's length, holes included), less what was read since.
  std::size_t& readable() { return readable_; }
  // Every byte read (peeked and dropped) so far, holes included: the stream's own byte count, in
  // which the server's timing snapshots are given to the clock.
  std::uint64_t& consumed() { return consumed_; }

  // The stream's capture clock, fed by request_snapshot's answers.
  CaptureClock& start_clock(std::uint64_t bytes_per_second, std::chrono::milliseconds fragment, std::size_t frame_bytes,
                            DeviceType type) {
    type_ = type;
    return clock_.emplace(bytes_per_second, fragment, frame_bytes);
  }
  // Asks the server for a timing snapshot of the stream; the answer goes to the clock when the
  // main loop dispatches it.
  void request_snapshot(Clock::time_point now) {
    pa_operation* operation = pa_stream_update_timing_info(stream_, &PulseCapture::on_timing_info, this);
    if (!operation) return;  // a stream that failed: the next read says so
    pa_operation_unref(operation);
    clock_->requested(now);
  }

  // Connects a running record stream that fails, instead of moving, when its source goes away.
  // It runs from the connect on: a stream started corked would miss what the source delivers
  // before the uncork.
  std::expected<void, backend::PulseError> open(const std::string& source, const pa_sample_spec& spec,
                                                const pa_channel_map& device_map, std::chrono::milliseconds fragment) {
    pa_channel_map map = device_map;
    if (!pa_channel_map_valid(&map) || map.channels != spec.channels) {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    stream_ = pa_stream_new(connection_->context(), "Orvel Recorder capture", &spec, &map);
    if (!stream_) return std::unexpected(connection_->error("pa_stream_new"));
    pa_stream_set_read_callback(
        stream_, [](pa_stream*, std::size_t bytes, void* readable) { *static_cast<std::size_t*>(readable) = bytes; },
        &readable_);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(fragment.count()) * PA_USEC_PER_MSEC, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return std::unexpected(connection_->error("pa_stream_connect_record"));
    }
    auto settled = connection_->run_until(
        [&] {
          auto state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
        },
        "pa_stream_connect_record");
    if (!settled) return std::unexpected(settled.error());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(connection_->error("pa_stream_connect_record"));
    }
    return {};
  }

  std::uint32_t fragment_bytes() const {
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
    return attr ? attr->fragsize : 0;
  }

  std::expected<void, backend::PulseError> cork(bool paused) {
    return connection_->wait(pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr), "pa_stream_cork");
  }

  // Asks the server what it still holds for the stream, for a stop that waits for it. The answer
  // goes to the coverage only: the clock's own snapshots keep their spacing.
  void request_coverage(Clock::time_point now) {
    pa_operation* operation = pa_stream_update_timing_info(stream_, &PulseCapture::on_coverage_info, this);
    if (!operation) return;
    pa_operation_unref(operation);
    coverage_asked_ = now;
    coverage_pending_ = true;
  }
  // Whether to ask again: no question open, and the last one a fragment ago.
  bool coverage_due(Clock::time_point now, std::chrono::milliseconds fragment) const {
    return !coverage_pending_ && (!coverage_asked_ || now - *coverage_asked_ >= fragment);
  }
  // Two ways to know that everything the source captured before `instant` has been read: the
  // newest byte read was captured at or after it, or the server, answering after it, holds nothing
  // more from before it (a suspended source, or one whose audio comes in long blocks).
  bool has_read_audio_of(Clock::time_point instant) const { return clock_->estimate(consumed_) >= instant; }
  bool server_has_nothing_from_before(Clock::time_point instant) const {
    return coverage_ && coverage_->captured_by >= instant && consumed_ >= coverage_->end_index;
  }
  // Whether audio read waits for a snapshot to know when it was captured.
  bool stamps_pending(Clock::time_point now) const { return clock_->holding(now); }

 private:
  // What an answer vouches for: every byte the source had captured by `captured_by` lies before
  // `end_index`.
  struct Coverage {
    std::uint64_t end_index = 0;
    Clock::time_point captured_by;
  };

  // A timing answer as a snapshot, also kept as the latest coverage; none when its indices are
  // unusable. libpulse has already taken from read_index what its own queue still holds, so
  // read_index is the server's index of the next byte this stream reads: the server holds
  // write_index less read_index more (capture_clock.cpp has the rest).
  std::optional<CaptureSnapshot> take_answer(const pa_timing_info* info) {
    if (!info || info->read_index_corrupt || info->write_index_corrupt) return std::nullopt;
    // timestamp is on the system clock (the server's time when it answered, or an estimate of it):
    // its age now carries it over to the steady clock.
    const auto steady_now = Clock::now();
    timeval system_now{};
    gettimeofday(&system_now, nullptr);
    const auto age = std::chrono::seconds(system_now.tv_sec - info->timestamp.tv_sec) +
                     std::chrono::microseconds(system_now.tv_usec - info->timestamp.tv_usec);
    const auto held = std::max<std::int64_t>(info->write_index - info->read_index, 0);
    CaptureSnapshot snapshot{steady_now - age, consumed_ + static_cast<std::uint64_t>(held),
                             std::chrono::microseconds(info->source_usec)};
    coverage_ = Coverage{snapshot.end_index, snapshot.at - snapshot.source_latency};
    return snapshot;
  }

  static void on_coverage_info(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    self->coverage_pending_ = false;
    (void)self->take_answer(success ? pa_stream_get_timing_info(stream) : nullptr);
  }

  // The answer to request_snapshot.
  static void on_timing_info(pa_stream* stream, int success, void* userdata) {
    auto* self = static_cast<PulseCapture*>(userdata);
    if (!self->clock_) return;
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    const auto snapshot = self->take_answer(info);
    // Of a source that is not running (suspended), the snapshot says nothing of its audio's times.
    if (!snapshot || !info->playing) {
      self->clock_->answered();
      return;
    }
    const SnapshotOutcome outcome = self->clock_->snapshot(*snapshot);
    logs::trace(kTarget,
                "Capture snapshot of the {} stream: {}, {} us off the stamps; source latency {} us, {} bytes held",
                device_type_text(self->type_), snapshot_effect_name(outcome.effect), outcome.offset.count() / 1000,
                info->source_usec, snapshot->end_index - self->consumed_);
    if (outcome.effect == SnapshotEffect::Jumped) {
      logs::debug(kTarget,
                  {{"device_type", device_type_debug(self->type_)},
                   {"jump_us", static_cast<std::int64_t>(outcome.offset.count() / 1000)},
                   {"at_byte", outcome.boundary},
                   {"by", outcome.by_arrivals ? "late arrivals" : "snapshots"}},
                  "Capture times jump against the stream's count");
    }
  }

  std::unique_ptr<backend::PulseConnection> connection_;
  pa_stream* stream_ = nullptr;
  std::size_t readable_ = 0;
  std::uint64_t consumed_ = 0;
  std::optional<CaptureClock> clock_;
  DeviceType type_ = DeviceType::Input;
  std::optional<Coverage> coverage_;
  std::optional<Clock::time_point> coverage_asked_;
  bool coverage_pending_ = false;
};

const backend::Endpoint* find_endpoint(const std::vector<backend::Endpoint>& endpoints, const std::string& id,
                                       bool skip_monitors) {
  for (const auto& endpoint : endpoints) {
    if (skip_monitors && endpoint.monitor_of_sink != PA_INVALID_INDEX) continue;
    if (endpoint.name == id) return &endpoint;
  }
  return nullptr;
}

AudioError processing_error(DeviceType type, std::string message) {
  return AudioError(AudioErrorKind::StreamProcessingFailure, type, std::move(message));
}

// Drains every fragment the server has delivered so far. Every libpulse call costs a system call
// here (its fork check), so only what the read callback announced is peeked and dropped, without a
// last peek to find the queue empty, and the state is looked at once per drain.
StreamResult read_capture_packets(PulseCapture& capture, std::size_t block_align, ByteQueue& queue,
                                  DeviceType device_type, DiscontinuityStats& stats) {
  pa_stream* stream = capture.stream();
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    auto error = capture.connection().error("pa_stream_get_state");
    if (error.code == PA_ERR_UNKNOWN) error.code = PA_ERR_KILLED;
    return std::unexpected(processing_error(device_type, fmt::format("Failed to get next packet size: {}", error.text())));
  }
  std::size_t& readable = capture.readable();
  while (readable > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0) {
      return std::unexpected(processing_error(
          device_type,
          fmt::format("Failed to read packet from device: {}", capture.connection().error("pa_stream_peek").text())));
    }
    if (bytes == 0) {
      readable = 0;
      return {};
    }
    // A hole (no data) is silence of its full length, and a break in the stream.
    CapturePacket packet{static_cast<const std::uint8_t*>(data), bytes, data == nullptr, data == nullptr};
    append_capture_packet(queue, packet, block_align, stats, device_type, Clock::now());
    pa_stream_drop(stream);
    capture.consumed() += bytes;
    readable -= std::min(bytes, readable);
  }
  return {};
}

// A stop the stream has received, and how long it may still read for it.
struct Stopping {
  StopSignal signal;
  Clock::time_point came, give_up;

  // How long to wait for the server: a fragment at most, so that it is asked again in time; a
  // stop that keeps nothing more only reads what the server has sent.
  std::chrono::microseconds wait(std::chrono::milliseconds fragment) const {
    if (!signal.keep_until) return std::chrono::microseconds(0);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(give_up - Clock::now());
    return std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(fragment));
  }
  // Whether the stream has read what it waits for, or waited long enough.
  bool done(const PulseCapture& capture, Clock::time_point now, DeviceType type) const {
    if (!signal.keep_until) return true;
    const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - came).count();
    // Audio that waits to be stamped (a jump after a hold-up seen once, a slip the late arrivals
    // show) would go out by the stamps before it, early by it, and say the stop's instant was
    // reached too soon: it waits, as a running stream's audio would.
    if (capture.stamps_pending(now) && now < give_up) return false;
    const bool by_audio = capture.has_read_audio_of(*signal.keep_until);
    if (by_audio || capture.server_has_nothing_from_before(*signal.keep_until)) {
      logs::debug(kTarget,
                  {{"device_type", device_type_debug(type)},
                   {"waited_ms", waited_ms},
                   {"known_by", by_audio ? "its audio" : "the server's account"}},
                  "Stream stopping with what it captured before the stop");
      return true;
    }
    if (now < give_up) return false;
    logs::warn(kTarget, {{"device_type", device_type_debug(type)}, {"waited_ms", waited_ms}},
               "Stopping a stream whose audio from before the stop has not all come");
    return true;
  }
};

StreamResult run_capture(CaptureThreadContext& context) {
  const DeviceType type = context.device_type;
  const bool loopback = type == DeviceType::Output;

  auto connection = backend::PulseConnection::connect("orvel-capture");
  if (!connection) {
    return fail(AudioErrorKind::DeviceNotFound, type,
                fmt::format("Failed to enumerate PulseAudio devices: {}", connection.error().text()));
  }
  PulseCapture capture(std::move(*connection));
  auto endpoints = loopback ? backend::query_sinks(capture.connection()) : backend::query_sources(capture.connection());
  if (!endpoints) {
    return fail(AudioErrorKind::DeviceNotFound, type,
                fmt::format("Failed to get PulseAudio device collection: {}", endpoints.error().text()));
  }
  const backend::Endpoint* endpoint = find_endpoint(*endpoints, context.device_id, !loopback);
  if (!endpoint) {
    return fail(AudioErrorKind::DeviceNotFound, type, fmt::format("PulseAudio device with ID {} not found", context.device_id));
  }

  const ServerCaptureFormat server_format = capture_format_for(endpoint->sample_spec);
  auto format = normalize_mix_format(server_format.mix);
  if (!format) {
    return fail(AudioErrorKind::StreamCreationFailed, type, fmt::format("Failed to get mix format: {}", format.error()));
  }
  auto sample_format = choose_sample_format(*format);
  if (!sample_format) return fail(AudioErrorKind::StreamCreationFailed, type, sample_format.error());
  const std::uint32_t frames_per_chunk = chunk_frames(format->samples_per_sec);
  const std::size_t block_align = format->block_align;
  const std::size_t chunk_bytes = frames_per_chunk * block_align;

  // The stream runs before its creator hears of it: a stream that cannot start fails the creation.
  const std::string source = loopback ? endpoint->monitor_source_name : endpoint->name;
  if (auto opened = capture.open(source, server_format.record_spec, endpoint->channel_map, context.fragment); !opened) {
    return fail(AudioErrorKind::StreamCreationFailed, type,
                fmt::format("Failed to initialize audio client: {}", opened.error().text()));
  }
  const auto first_audio_deadline = Clock::now() + kFirstAudioWait;
  if (auto sent = std::move(context.format).send(*format); !sent) {
    return fail(AudioErrorKind::StreamCreationFailed, type, fmt::format("Failed to send mix format: {}", sent.error().debug()));
  }
  const std::size_t buffer_frames = capture.fragment_bytes() / block_align;

  ByteQueue queue;
  queue.reserve(100 * block_align * (1024 + 2 * buffer_frames));
  DiscontinuityStats stats;
  CaptureClock& clock =
      capture.start_clock(std::uint64_t{format->samples_per_sec} * block_align, context.fragment, block_align, type);

  auto received = context.producer.recv();
  if (!received) {
    return fail(AudioErrorKind::StreamCreationFailed, type, "Failed to receive producer: RecvError");
  }
  ChunkProducer producer = std::move(*received);

  logs::debug(kTarget,
              {{"device_type", device_type_debug(type)},
               {"mix_format", format->debug()},
               {"sample_format", sample_format_name(*sample_format)},
               {"chunk_frames", frames_per_chunk}},
              "Initialized WASAPI capture stream");

  bool flowing = false;
  std::uint64_t heard = capture.consumed();
  auto heard_at = Clock::now();
  std::optional<Stopping> stop;
  while (true) {
    // Only a message means stop; a stop sender dropped unused leaves the stream capturing.
    if (!stop) {
      if (auto signal = context.stop.try_recv()) {
        const auto now = Clock::now();
        stop = Stopping{*signal, now, now + kStopWait};
        if (signal->keep_until) capture.request_coverage(now);
      }
    }
    auto waited = capture.connection().iterate(stop ? stop->wait(context.fragment) : kCaptureWait);
    auto read = waited ? read_capture_packets(capture, block_align, queue, type, stats)
                       : StreamResult(std::unexpected(processing_error(
                             type, fmt::format("Failed to read packet from device: {}", waited.error().text()))));
    if (!read && !stop) {
      logs::error(kTarget, {{"err", read.error().debug()}}, "Error reading from device");
      return fail(AudioErrorKind::DeviceDisconnected, type,
                  fmt::format("Failed to read from {} device, was the device unplugged?", device_type_text(type)));
    }
    if (!read) logs::debug(kTarget, {{"err", read.error().debug()}}, "Ignoring capture read error while stopping stream");
    const auto now = Clock::now();
    clock.arrived(capture.consumed(), now);
    if (capture.consumed() != heard) {
      heard = capture.consumed();
      heard_at = now;
    }
    if (clock.wants_snapshot(now)) capture.request_snapshot(now);
    if (!flowing && (queue.size() > 0 || now >= first_audio_deadline)) {
      flowing = true;
      (void)std::move(context.flowing).send(Flowing{});  // a creator that stopped waiting is fine
    }
    const bool ending = stop && (!read || stop->done(capture, now, type));
    if (stop && !ending && capture.coverage_due(now, context.fragment)) capture.request_coverage(now);
    const Cut cut = ending ? Cut::All : now - heard_at >= kQuietDeviceCut ? Cut::Rest : Cut::Whole;
    auto pushed = push_capture_chunk(queue, chunk_bytes, *sample_format, producer, context.waker, type, cut, &clock,
                                     capture.consumed() - queue.size());
    if (!pushed) return std::unexpected(std::move(pushed.error()));
    if (ending || *pushed == Delivery::ConsumerGone) break;
  }
  if (auto stopped = capture.cork(true); !stopped) {
    return fail(AudioErrorKind::StreamStopFailed, type, fmt::format("Failed to stop input stream: {}", stopped.error().text()));
  }
  return {};
}

}  // namespace

void ByteQueue::append(std::span<const std::uint8_t> bytes) {
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void ByteQueue::append_zeros(std::size_t count) {
  if (head_ > 0 && head_ >= buffer_.size() / 2) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buffer_.resize(buffer_.size() + count, 0);
}

void ByteQueue::pop(std::size_t count) {
  head_ += std::min(count, size());
  if (head_ == buffer_.size()) {
    buffer_.clear();
    head_ = 0;
  }
}

std::optional<DiscontinuityStats> append_capture_packet(ByteQueue& queue, const CapturePacket& packet,
                                                        std::size_t block_align, DiscontinuityStats& stats,
                                                        DeviceType device_type, Clock::time_point now) {
  const std::size_t frames = block_align ? packet.bytes / block_align : 0;
  const std::size_t bytes = frames * block_align;
  if (bytes > 0) {
    if (packet.silent || !packet.data) {
      queue.append_zeros(bytes);
    } else {
      queue.append({packet.data, bytes});
    }
  }
  if (!packet.discontinuity) return std::nullopt;

  if (!stats.window_start) stats.window_start = now;
  stats.count += 1;
  if (packet.silent) stats.silent_count += 1;
  stats.total_bytes_read += bytes;
  stats.max_packet_frames = std::max<std::uint64_t>(stats.max_packet_frames, frames);
  stats.max_bytes_read = std::max<std::uint64_t>(stats.max_bytes_read, bytes);
  const auto window = now - *stats.window_start;
  if (window < kDiscontinuityWindow) return std::nullopt;

  DiscontinuityStats summary = std::exchange(stats, DiscontinuityStats{});
  summary.window_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
  logs::debug(kTarget,
              {{"device_type", device_type_debug(device_type)},
               {"count", summary.count},
               {"silent_count", summary.silent_count},
               {"total_bytes_read", summary.total_bytes_read},
               {"max_packet_frames", summary.max_packet_frames},
               {"max_bytes_read", summary.max_bytes_read},
               {"window_ms", summary.window_ms}},
              "WASAPI capture data discontinuity summary");
  return summary;
}

std::expected<Delivery, AudioError> push_capture_chunk(ByteQueue& queue, std::size_t chunk_bytes, CaptureSampleFormat format,
                                ChunkProducer& producer, const core::Sender<Wake>& waker, DeviceType device_type,
                                Cut cut, CaptureClock* clock, std::uint64_t front_index) {
  const auto now = Clock::now();
  while (true) {
    const std::size_t available = queue.size();
    std::size_t take = chunk_bytes;
    if (available < chunk_bytes) {
      if (cut == Cut::Whole || available == 0) return Delivery::Delivered;
      take = available;
    }
    ChunkStamp stamp{now, take};
    if (clock) {
      auto stamped = clock->stamp(front_index, take, now);
      if (!stamped && cut != Cut::All) return Delivery::Delivered;  // waits for a snapshot that covers it
      stamp = stamped ? *stamped : ChunkStamp{clock->estimate(front_index), take};
      take = stamp.bytes;
      front_index += take;
    }
    logs::trace(kTarget, "Pushing chunk of {} bytes to ring buffer {}", take, device_type_text(device_type));
    // The popped bytes stay readable until the next append.
    auto bytes = queue.front(take);
    queue.pop(take);
    SampleChunk chunk{stamp.at, convert_samples(format, bytes), stamp.steps};
    if (auto pushed = producer.push(std::move(chunk)); !pushed) {
      return std::unexpected(processing_error(
          device_type, fmt::format("Failed to push input samples to ring buffer: the buffer is full ({} samples lost)",
                                   pushed.error().samples.size())));
    }
    if (auto woken = waker.send(Wake{}); !woken) {
      // The capture/mix thread has ended (a stopped recording, or one that failed and said why):
      // nobody reads this stream any more, which is no failure of the stream's own.
      logs::debug(kTarget, {{"device_type", device_type_debug(device_type)}, {"err", woken.error().debug()}},
                  "Capture/mix thread gone; ending the stream");
      return Delivery::ConsumerGone;
    }
  }
}

StreamResult pulse_capture_thread(CaptureThreadContext context) {
  StreamResult result = run_capture(context);
  // run_capture has released the producer, the byte queue and the server objects.
  context.stop = {};
  context.flowing = {};
  // The error goes out before the waker closes: a consumer that stops looking once the waker is
  // closed must still find it.
  if (!result) (void)context.errors.send(result.error());
  context.waker = {};
  context.producer = {};
  context.format = {};
  context.errors = {};
  return result;
}

}  // namespace orvel::recording
