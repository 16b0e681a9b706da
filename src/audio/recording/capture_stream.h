// Device streams: starting one (its audio thread, ring and channels), stopping and joining them,
// and the small services the recording start, stop and reconciliation share.
#pragma once

#include "audio/recording/capture_thread.h"
#include "core/audio_device.h"
#include "core/audio_error.h"
#include "core/channel.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "settings/settings_state.h"
#include "shell/app.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::recording {

using StreamThread = core::JoinHandle<StreamResult>;

// What create_capture_stream hands back.
struct NewCaptureStream {
  core::Receiver<Wake> waker;
  core::Receiver<AudioError> errors;
  ChunkConsumer consumer;
  core::OneshotSender<StopSignal> stop;
  StreamThread thread;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  core::OneshotReceiver<Flowing> flowing;
};

// One running stream as the recording keeps it. Dropping it without stop_capture_stream detaches
// the thread, which keeps capturing.
struct CaptureStreamHandle {
  std::string device_id;
  core::OneshotSender<StopSignal> stop;
  StreamThread thread;
  DeviceType device_type = DeviceType::Input;
};

// The capture/mix thread's side of a stream that a reconciliation started.
struct StreamAttachment {
  core::Receiver<Wake> waker;
  core::Receiver<AudioError> errors;
  std::string device_id;
  ChunkConsumer consumer;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  DeviceType device_type = DeviceType::Input;
};

// Starts the audio thread and waits until its stream runs on the server and it has reported its
// format (or ended). The first audio may still be on its way: see wait_until_flowing.
std::expected<NewCaptureStream, AudioError> open_capture_stream(
    std::string device_id, DeviceType device_type, std::chrono::milliseconds fragment = kCaptureFragment);
// Every device's stream, all connecting at once: opening N devices takes as long as the slowest.
// `meanwhile` runs while they connect. The results come back in device order.
std::vector<std::expected<NewCaptureStream, AudioError>> open_capture_streams(
    const std::vector<AudioDevice>& devices, const std::function<void()>& meanwhile = {});
// Waits until the stream's first audio has arrived (at most about kFirstAudioWait) or its thread
// has ended. Opening several streams first and then waiting for each lets them start together.
void wait_until_flowing(const NewCaptureStream& stream);
// Both: a stream that records from the moment this returns.
std::expected<NewCaptureStream, AudioError> create_capture_stream(
    std::string device_id, DeviceType device_type, std::chrono::milliseconds fragment = kCaptureFragment);

// How a stopped stream's thread ended.
struct JoinedStream {
  std::string device_id;
  DeviceType device_type = DeviceType::Input;
  // Outer error: the thread ended abnormally ("Failed to join stream thread for {}: {}").
  // Inner: the thread's own result.
  std::expected<StreamResult, std::string> result;
};

// Every stream gets its stop before any is joined: a stopping stream may read on for up to
// kStopWait, and so they wait at the same time, a stop takes that once whatever their number.
// `note` is logged for a stream whose thread no longer listens. The results are in handle order.
std::vector<JoinedStream> stop_stream_threads(std::vector<CaptureStreamHandle> handles, std::string_view note,
                                              StopSignal signal = {});

std::expected<void, AudioError> stop_capture_stream(shell::App& app, CaptureStreamHandle handle, StopSignal signal = {});
// Every handle is stopped, all at once; the failures come back in handle order.
std::vector<AudioError> stop_capture_streams(shell::App& app, std::vector<CaptureStreamHandle> handles,
                                             StopSignal signal = {});
std::vector<AudioError> discard_new_streams(shell::App& app,
                                            std::vector<std::pair<CaptureStreamHandle, StreamAttachment>> streams);

// The selected devices of the current list, in list order.
std::expected<std::vector<AudioDevice>, AudioError> snapshot_selected_devices(settings::SettingsState& state);

AudioError recording_state_lock_error(const core::PoisonError& error);

// A "send-error" notice with level "error" to every window; never fails.
void emit_recording_error(shell::App& app, std::string message);

}  // namespace orvel::recording
