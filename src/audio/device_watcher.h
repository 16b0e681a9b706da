// The device-change watcher: a notifier thread subscribed to the audio server's sink, source and
// server events, and a refresh worker that waits for a quiet period, settles the device list and
// tells the interface with "audio:device-changed".
#pragma once

#include "audio/devices.h"
#include "core/audio_error.h"
#include "core/channel.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "shell/app.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace orvel::audio {

// Quiet time after the latest notification before the device list is refreshed.
inline constexpr std::chrono::milliseconds kDeviceQuietPeriod{2000};
// The same while a recording runs and a device has arrived: a selected device that comes back is
// recorded again at once, not seconds of speech later.
inline constexpr std::chrono::milliseconds kArrivalQuietPeriod{250};

struct DeviceRefreshFields {
  std::optional<std::chrono::steady_clock::time_point> last_notification;
  std::uint64_t notification_epoch = 0;
  bool worker_running = false;  // a worker exists and will look at the epoch again before it ends
  bool device_added = false;    // a device arrived since the last refresh began
};
using DeviceRefreshState = core::Mutex<DeviceRefreshFields>;

// What the notification side holds: the application, the shared refresh state and the
// enumerator the workers settle with.
struct DeviceNotificationClient {
  shell::App& app;
  std::shared_ptr<DeviceRefreshState> state;
  DeviceEnumerator enumerate = list_pulse_devices;
};

// The running recording as the watcher sees it, managed by the application (none: the watcher
// only refreshes the list). After every refresh the recording's streams are brought in line with
// the selection, so a device that went away and came back is recorded again without the user.
struct RecordingDeviceSync {
  std::function<bool(shell::App&)> recording;  // a recording runs
  std::function<std::expected<void, AudioError>(shell::App&)> reconcile;
};

using StopSignal = std::monostate;
using NotifierResult = std::expected<void, AudioError>;

// Stamps one notification and starts a refresh worker when none runs. False (nothing queued)
// when the refresh state's lock is poisoned.
bool queue_device_change(const DeviceNotificationClient& client, std::string_view reason);

// The refresh worker's body: quiet period, settling refresh, event; again while notifications
// keep arriving.
void run_device_refresh_worker(shell::App& app, const std::shared_ptr<DeviceRefreshState>& state,
                               const DeviceEnumerator& enumerate);

// The notifier thread's body: subscribes, then waits for the stop signal.
NotifierResult run_device_notification_listener(shell::App& app, core::OneshotReceiver<StopSignal> stop,
                                                DeviceEnumerator enumerate = list_pulse_devices);

// The notifier thread's stop sender and join handle. Releasing it sends the stop signal and
// joins the thread.
class DeviceNotifierHandle {
 public:
  DeviceNotifierHandle(core::OneshotSender<StopSignal> stop, core::JoinHandle<NotifierResult> thread);
  ~DeviceNotifierHandle();
  DeviceNotifierHandle(const DeviceNotifierHandle&) = delete;
  DeviceNotifierHandle& operator=(const DeviceNotifierHandle&) = delete;

 private:
  std::optional<core::OneshotSender<StopSignal>> stop_;
  std::optional<core::JoinHandle<NotifierResult>> thread_;
};

// Starts the notifier thread (a thread that cannot be started is a panic).
std::shared_ptr<DeviceNotifierHandle> start_device_notifier(shell::App& app,
                                                            DeviceEnumerator enumerate = list_pulse_devices);

}  // namespace orvel::audio
