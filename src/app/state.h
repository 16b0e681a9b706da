// The shared records that commands, handlers and threads reach by type through the shell.
// Each lives behind its own poisonable mutex; no path holds two of these locks at once.
#pragma once

#include "audio/audio_device.h"
#include "core/mutex.h"
#include "settings/setting.h"

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvel {

namespace audio {
// The device-notifier thread's stop sender and join handle; releasing it stops and joins the
// thread (audio/device_watcher.*).
class DeviceNotifierHandle;
}  // namespace audio

namespace recording {
// A running recording (audio/recording/active_recording.h).
struct ActiveRecording;
}  // namespace recording

struct AppStateData {
  std::vector<audio::AudioDevice> audio_devices;
  std::unordered_set<std::string> selected_device_ids;
  std::shared_ptr<audio::DeviceNotifierHandle> device_notifier;
  std::vector<settings::Setting> settings;
};

struct RecordingStateData {
  std::shared_ptr<recording::ActiveRecording> active;  // null = idle
};

struct RecordingProcessingStateData {
  std::unordered_set<std::string> stems;  // stems whose post-processing is running
};

// The managed types, looked up by type through shell::App::state<T>().
struct AppState : core::Mutex<AppStateData> {};
struct RecordingState : core::Mutex<RecordingStateData> {};
struct RecordingProcessingState : core::Mutex<RecordingProcessingStateData> {};

}  // namespace orvel
