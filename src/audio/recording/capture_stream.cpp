/*
 * Opens, stops and joins the capture streams of recording devices. Opening has two steps:
 * launch_capture_stream creates the one-shot and ongoing channels and spawns the audio thread,
 * then finish_opening waits for the thread's format, builds a ring sized from that format and
 * sends the producer half back. open_capture_streams launches every device before finishing any,
 * so their connections overlap. Stopping sends every stop signal before joining any thread, and
 * stop_outcome turns each join into success, a logged expected disconnect, or an error. The
 * remaining functions are shared helpers for selected-device snapshots, lock errors and user
 * notices.
 */
#include "audio/recording/capture_stream.h"

#include "logs/log.h"
#include "shell/error_notice.h"

#include <fmt/format.h>

namespace orvel::recording {

namespace {

namespace logs = orvel::logs;
constexpr std::string_view kCaptureTarget = "orvel_recorder_lib::audio::recording::capture";
constexpr std::string_view kControlTarget = "orvel_recorder_lib::audio::recording::control";
// kStopNote is what stop_stream_threads logs for a stream whose thread no longer takes its stop
// signal.
constexpr std::string_view kStopNote = "Stream stop signal receiver already dropped; continuing with join";

}  // namespace

namespace {

// A stream whose audio thread is connecting to the server; finish_opening waits for it.
struct LaunchedCaptureStream {
  DeviceType device_type = DeviceType::Input;
  core::Receiver<Wake> waker;
  core::Receiver<AudioError> errors;
  core::OneshotReceiver<StreamFormat> format;
  core::OneshotSender<ChunkProducer> producer;
  core::OneshotSender<StopSignal> stop;
  core::OneshotReceiver<Flowing> flowing;
  StreamThread thread;
};

// Starts the audio thread only, so that several devices connect at the same time.
std::expected<LaunchedCaptureStream, AudioError> launch_capture_stream(std::string device_id, DeviceType device_type,
                                                                      std::chrono::milliseconds fragment) {
  // Each oneshot carries one hand-off: the stop signal, the first-audio notice, the format sent
  // once the stream is ready, and the producer the audio thread waits for after sending that
  // format. The waker and error channels stay open for the whole stream.
  auto [stop_sender, stop_receiver] = core::oneshot<StopSignal>();
  auto [flowing_sender, flowing_receiver] = core::oneshot<Flowing>();
  auto [format_sender, format_receiver] = core::oneshot<StreamFormat>();
  auto [producer_sender, producer_receiver] = core::oneshot<ChunkProducer>();
  auto [waker_sender, waker_receiver] = core::channel<Wake>();
  auto [error_sender, error_receiver] = core::channel<AudioError>();

  // The context takes the audio thread's end of every channel; the opposite ends stay in the
  // launched stream returned below.
  CaptureThreadContext context{std::move(waker_sender),   std::move(error_sender),      std::move(device_id),
                               std::move(format_sender),  std::move(producer_receiver), std::move(stop_receiver),
                               device_type,               fragment,                     std::move(flowing_sender)};
  auto thread = core::spawn_thread_with(core::ThreadOptions{}, [context = std::move(context)]() mutable {
    return pulse_capture_thread(std::move(context));
  });
  // A spawn failure is reported as StreamCreationFailed, carrying the spawn error's text.
  if (!thread) {
    return std::unexpected(AudioError(AudioErrorKind::StreamCreationFailed, device_type,
                                      fmt::format("Failed to spawn audio thread: {}", thread.error())));
  }
  return LaunchedCaptureStream{device_type,
                               std::move(waker_receiver),
                               std::move(error_receiver),
                               std::move(format_receiver),
                               std::move(producer_sender),
                               std::move(stop_sender),
                               std::move(flowing_receiver),
                               std::move(*thread)};
}

// Waits until the stream runs on the server and its thread has reported the format (or ended).
std::expected<NewCaptureStream, AudioError> finish_opening(LaunchedCaptureStream launched) {
  const DeviceType device_type = launched.device_type;
  // On every failure below the thread is detached (its handle dropped, not joined).
  auto format = launched.format.recv();
  // The receive fails when the thread ended without sending a format, which run_capture does on
  // any failure before its stream is ready, such as no server connection, an unknown device or a
  // failed connect.
  if (!format) {
    return std::unexpected(AudioError(AudioErrorKind::StreamCreationFailed, device_type,
                                      "Failed to create audio stream, was the device unplugged?"));
  }
  const std::size_t capacity = ring_capacity(format->samples_per_sec, format->channels);
  if (capacity == 0) {
    // Under 100 samples per second (or no channels) the ring would hold nothing.
    return std::unexpected(AudioError(
        AudioErrorKind::StreamCreationFailed, device_type,
        fmt::format("Failed to create audio stream: unusable format ({} Hz, {} channels)", format->samples_per_sec,
                    format->channels)));
  }
  // The ring can only be built once the format is known, because its capacity depends on the rate
  // and channel count. The audio thread stays blocked on its producer receive until this send.
  auto [producer, consumer] = core::spsc_ring<SampleChunk>(capacity);
  // A failed send means the audio thread dropped its receiver, so it ended between sending the
  // format and receiving the producer.
  if (auto sent = std::move(launched.producer).send(std::move(producer)); !sent) {
    return std::unexpected(AudioError(AudioErrorKind::StreamCreationFailed, device_type,
                                      fmt::format("Failed to send producer to audio thread: {}", sent.error().debug())));
  }
  // The producer half has gone to the audio thread; the caller gets the consumer with the stop
  // sender, the thread handle and the flowing receiver.
  return NewCaptureStream{std::move(launched.waker), std::move(launched.errors), std::move(consumer),
                          std::move(launched.stop),  std::move(launched.thread), format->samples_per_sec,
                          format->channels,          std::move(launched.flowing)};
}

}  // namespace

std::expected<NewCaptureStream, AudioError> open_capture_stream(std::string device_id, DeviceType device_type,
                                                                std::chrono::milliseconds fragment) {
  // The single-device form of open_capture_streams: launch, then wait for the format straight
  // away.
  auto launched = launch_capture_stream(std::move(device_id), device_type, fragment);
  if (!launched) return std::unexpected(std::move(launched.error()));
  return finish_opening(std::move(*launched));
}

std::vector<std::expected<NewCaptureStream, AudioError>> open_capture_streams(const std::vector<AudioDevice>& devices,
                                                                              const std::function<void()>& meanwhile) {
  std::vector<std::expected<LaunchedCaptureStream, AudioError>> launched;
  launched.reserve(devices.size());
  // Every thread is launched before any format is awaited, so the total wait is that of the
  // slowest device. A failed launch keeps its slot, so the results stay in device order.
  for (const auto& device : devices) launched.push_back(launch_capture_stream(device.id, device.type, kCaptureFragment));
  // This runs while the threads are still connecting, before the first finish_opening blocks.
  if (meanwhile) meanwhile();
  std::vector<std::expected<NewCaptureStream, AudioError>> opened;
  opened.reserve(devices.size());
  for (auto& stream : launched) {
    if (stream) opened.push_back(finish_opening(std::move(*stream)));
    else opened.push_back(std::unexpected(std::move(stream.error())));
  }
  return opened;
}

void wait_until_flowing(const NewCaptureStream& stream) {
  (void)stream.flowing.recv();  // a thread that ended has sent its error to the capture/mix thread
}

std::expected<NewCaptureStream, AudioError> create_capture_stream(std::string device_id, DeviceType device_type,
                                                                  std::chrono::milliseconds fragment) {
  auto stream = open_capture_stream(std::move(device_id), device_type, fragment);
  // Only a stream that opened waits for its first audio; an error is returned unchanged.
  if (stream) wait_until_flowing(*stream);
  return stream;
}

std::vector<JoinedStream> stop_stream_threads(std::vector<CaptureStreamHandle> handles, std::string_view note,
                                              StopSignal signal) {
  // All stops go out before the first join, so the threads wind down together. A failed send only
  // means the thread had already ended and dropped its receiver; it is logged at debug level and
  // the join still happens.
  for (auto& handle : handles) {
    if (auto sent = std::move(handle.stop).send(signal); !sent) {
      logs::debug(kCaptureTarget, {{"device_id", handle.device_id}, {"err", sent.error().debug()}}, "{}", note);
    }
  }
  std::vector<JoinedStream> results;
  results.reserve(handles.size());
  for (auto& handle : handles) {
    // The entry is made before the join, so every handle yields exactly one result, even when the
    // join fails.
    JoinedStream& joined = results.emplace_back(std::move(handle.device_id), handle.device_type);
    // A join that fails (the thread ended abnormally) becomes the outer string error; a successful
    // join keeps the thread's own StreamResult.
    if (auto ended = std::move(handle.thread).join()) {
      joined.result = std::move(*ended);
    } else {
      joined.result = std::unexpected(
          fmt::format("Failed to join stream thread for {}: {}", joined.device_id, ended.error().debug()));
    }
  }
  return results;
}

namespace {

std::expected<void, AudioError> stop_outcome(shell::App& app, JoinedStream stream) {
  auto& joined = stream.result;
  // An abnormal thread end is shown to the user here and wrapped as RecordingStopFailed.
  if (!joined) {
    emit_recording_error(app, joined.error());
    return std::unexpected(AudioError(AudioErrorKind::RecordingStopFailed, std::move(joined.error())));
  }
  // The thread's own result succeeded, so there is nothing to report.
  if (*joined) return {};
  AudioError error = std::move(joined->error());
  // A device that vanishes while its stream is being stopped is expected; it is logged at info
  // level and counted as a clean stop.
  if (error.code.kind == AudioErrorKind::DeviceDisconnected) {
    logs::info(kControlTarget, {{"device_id", stream.device_id}, {"e.code", audio_error_code_debug(error.code)}},
               "Ignoring expected disconnect while stopping recording stream");
    return {};
  }
  // Not shown here: the audio thread sent the same error to the capture/mix thread, which tells
  // the user, once.
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<void, AudioError> stop_capture_stream(shell::App& app, CaptureStreamHandle handle, StopSignal signal) {
  // A single handle goes through the batch path as a one-element vector; at most one failure can
  // come back.
  std::vector<CaptureStreamHandle> one;
  one.push_back(std::move(handle));
  auto failures = stop_capture_streams(app, std::move(one), signal);
  if (failures.empty()) return {};
  return std::unexpected(std::move(failures.front()));
}

std::vector<AudioError> stop_capture_streams(shell::App& app, std::vector<CaptureStreamHandle> handles,
                                             StopSignal signal) {
  std::vector<AudioError> failures;
  // Each joined stream is judged on its own, so one failure does not stop the others from being
  // checked.
  for (auto& joined : stop_stream_threads(std::move(handles), kStopNote, signal)) {
    if (auto stopped = stop_outcome(app, std::move(joined)); !stopped) {
      failures.push_back(std::move(stopped.error()));
    }
  }
  return failures;
}

std::vector<AudioError> discard_new_streams(shell::App& app,
                                            std::vector<std::pair<CaptureStreamHandle, StreamAttachment>> streams) {
  // The consumer sides go first; each thread then ends quietly on its next chunk or at the stop.
  std::vector<CaptureStreamHandle> handles;
  handles.reserve(streams.size());
  for (auto& [handle, attachment] : streams) {
    { StreamAttachment released = std::move(attachment); }
    handles.push_back(std::move(handle));
  }
  return stop_capture_streams(app, std::move(handles));
}

std::expected<std::vector<AudioDevice>, AudioError> snapshot_selected_devices(settings::SettingsState& state) {
  auto guard = state.lock();
  // A poisoned lock becomes RecordingStartFailed with the poison error's text.
  if (!guard) {
    return std::unexpected(AudioError(AudioErrorKind::RecordingStartFailed,
                                      fmt::format("Failed to lock app state: {}", guard.error().to_string())));
  }
  std::vector<AudioDevice> selected;
  // Only selected devices are copied, in list order; an empty selection gives an empty list, not
  // an error.
  for (const auto& device : (*guard)->audio_devices) {
    if (device.is_selected) selected.push_back(device);
  }
  return selected;
}

AudioError recording_state_lock_error(const core::PoisonError& error) {
  return AudioError(AudioErrorKind::RecordingStopFailed,
                    fmt::format("Failed to lock recording state: {}", error.to_string()));
}

void emit_recording_error(shell::App& app, std::string message) {
  // A failed notice is only logged, so a caller never has to handle an error from reporting one.
  if (auto sent = shell::send_error_notice(app, message, "error"); !sent) {
    logs::error(kControlTarget, "Failed to emit user-facing recording error event for '{}': {}", message, sent.error());
  }
}

}  // namespace orvel::recording
