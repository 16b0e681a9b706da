/*
 * Watches the audio server for device changes and turns bursts of events into single refreshes. A
 * notifier thread holds its own connection subscribed to sink, source and server events, retries a
 * lost server every two seconds, and exits on its stop signal. Each relevant event goes through
 * queue_device_change, which stamps the shared refresh state and starts a worker if none runs. The
 * worker waits for a quiet period, refreshes the device list, brings a running recording in line
 * and emits audio:device-changed, looping while new events arrived meanwhile.
 */
#include "audio/device_watcher.h"

#include "audio/backend/pulse_connection.h"
#include "core/panic.h"
#include "logs/log.h"
#include "shell/error_notice.h"

#include <thread>

namespace orvel::audio {

namespace {

namespace logs = orvel::logs;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "orvel_recorder_lib::audio::windows";
constexpr std::string_view kTypesTarget = "orvel_recorder_lib::types";
// How often the notifier looks at its stop signal, and retries a lost server.
constexpr std::chrono::milliseconds kStopPoll{100};
constexpr std::chrono::milliseconds kReconnectInterval{2000};

AudioError notification_error(std::string message) {
  return AudioError(AudioErrorKind::NotificationFailed, std::move(message));
}

// Panics instead of returning an error because the worker has no caller to report to; setup
// manages this state before it starts the notifier.
settings::SettingsState& managed_app_state(shell::App& app) {
  auto state = app.try_state<settings::SettingsState>();
  if (!state) core::panic("state() called before manage() for orvel::settings::SettingsState");
  return *state;
}

// Subscribes `connection` to sink, source and server events that feed `client`.
struct Subscription {
  const DeviceNotificationClient* client;

  // A server change is queued as a default-device change, and sink or source additions and
  // removals as list changes; every other event is logged and dropped. It is noexcept because it
  // runs inside libpulse's dispatch.
  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* userdata) noexcept {
    auto* self = static_cast<Subscription*>(userdata);
    try {
      const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
      const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
      if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) queue_device_change(*self->client, "default_device_changed");
        return;
      }
      if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
      if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        queue_device_change(*self->client, "device_added");
      } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        queue_device_change(*self->client, "device_removed");
      } else {
        // Volume, mute, a stream starting: the device list does not change.
        logs::debug(kTarget, "Ignoring Windows audio endpoint property change notification");
      }
    } catch (...) {
      // Never unwind into libpulse; a failed worker start has been reported as a panic already.
    }
  }

  // The callback is set before subscribing, so no event in between is lost; this object must
  // outlive the connection's dispatching, because libpulse keeps the raw pointer.
  std::expected<void, backend::PulseError> attach(backend::PulseConnection& connection) {
    pa_context_set_subscribe_callback(connection.context(), on_event, this);
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                    PA_SUBSCRIPTION_MASK_SERVER);
    return connection.wait(pa_context_subscribe(connection.context(), mask, nullptr, nullptr),
                           "pa_context_subscribe");
  }

  // Clears the callback first and then sends an empty mask, so no event reaches the subscription
  // during teardown.
  static std::expected<void, backend::PulseError> detach(backend::PulseConnection& connection) {
    pa_context_set_subscribe_callback(connection.context(), nullptr, nullptr);
    return connection.wait(pa_context_subscribe(connection.context(), PA_SUBSCRIPTION_MASK_NULL, nullptr, nullptr),
                           "pa_context_subscribe");
  }
};

bool recording_runs(shell::App& app) {
  auto sync = app.try_state<RecordingDeviceSync>();
  // False when no sync is managed or when it has no recording check.
  return sync && sync->recording && sync->recording(app);
}

// The running recording follows the refreshed selection; a failure is the user's to know, and
// the recording goes on.
void sync_recording(shell::App& app) {
  auto sync = app.try_state<RecordingDeviceSync>();
  if (!sync || !sync->reconcile) return;
  if (auto reconciled = sync->reconcile(app); !reconciled) {
    logs::error(kTarget, {{"error", reconciled.error().debug()}}, "Failed to reconcile recording devices after refresh");
    (void)shell::send_error_notice(
        app, fmt::format("Error switching recording devices: {}", reconciled.error().message), "warning");
  }
}

}  // namespace

// Returns false only when the refresh state cannot be locked; every other call records the event.
bool queue_device_change(const DeviceNotificationClient& client, std::string_view reason) {
  std::uint64_t epoch = 0;
  bool should_start_worker = false;
  {
    auto guard = client.state->lock();
    if (!guard) return false;
    auto& fields = **guard;
    fields.last_notification = Clock::now();
    // The epoch counts every event, and the worker compares it after a refresh, e.g. a refresh
    // taken at epoch 3 while a fourth event arrives leaves 4 ≠ 3, so another round runs.
    epoch = ++fields.notification_epoch;
    if (reason == "device_added") fields.device_added = true;
    // Claiming worker_running under the same lock means a burst of events starts only one worker.
    should_start_worker = !fields.worker_running;
    fields.worker_running = true;
  }
  logs::debug(kTarget,
              {{"reason", reason}, {"notification_epoch", epoch}, {"should_start_worker", should_start_worker}},
              "Queued Windows audio device change notification");
  if (should_start_worker) {
    // Detached: the worker ends by itself once the epoch stops moving.
    core::spawn_thread([&app = client.app, state = client.state, enumerate = client.enumerate] {
      run_device_refresh_worker(app, state, enumerate);
    });
  }
  return true;
}

void run_device_refresh_worker(shell::App& app, const std::shared_ptr<DeviceRefreshState>& state,
                               const DeviceEnumerator& enumerate) {
  bool should_continue = true;
  while (should_continue) {
    std::uint64_t target_epoch = 0;
    auto period = kDeviceQuietPeriod;
    // Each pass reads the newest event time and sleeps for the rest of the period, so an event
    // during the sleep extends the wait; e.g. with a 500 ms period and a last event 200 ms old, it
    // would sleep 300 ms and look again.
    while (true) {
      Clock::time_point last;
      bool device_added = false;
      {
        auto guard = state->lock();
        if (!guard) {
          logs::error(kTarget, "failed to lock device refresh state: {}", guard.error().to_string());
          // With an unlockable state the refresh still runs once, under epoch 0.
          target_epoch = 0;
          break;
        }
        // A missing time stamp counts as now, so the full period is waited.
        last = (*guard)->last_notification.value_or(Clock::now());
        target_epoch = (*guard)->notification_epoch;
        device_added = (*guard)->device_added;
      }
      // An arrival during a recording uses the arrival quiet period; the flag is cleared only once
      // the wait ends.
      period = device_added && recording_runs(app) ? kArrivalQuietPeriod : kDeviceQuietPeriod;
      auto quiet = Clock::now() - last;
      if (quiet >= period) {
        if (auto guard = state->lock()) (*guard)->device_added = false;
        break;
      }
      std::this_thread::sleep_for(period - quiet);
    }
    logs::debug(kTarget, {{"target_epoch", target_epoch}, {"quiet_period_ms", period.count()}},
                "Refreshing audio devices after Windows notification quiet period");

    auto refreshed = refresh_devices_until_stable(managed_app_state(app), enumerate);
    if (!refreshed) {
      // The cause in words; the error's debug form stays in the log line below.
      (void)shell::send_error_notice(app, fmt::format("Error getting audio devices: {}", refreshed.error().message),
                                     "info");
      logs::debug(kTarget, {{"target_epoch", target_epoch}, {"error", refreshed.error().debug()}},
                  "Audio device refresh failed after quiet period");
    } else {
      // The recording is reconciled only after a successful refresh, and before the event goes
      // out.
      sync_recording(app);
      if (auto emitted = app.emit_all("audio:device-changed", nullptr); emitted) {
        logs::debug(kTarget, {{"target_epoch", target_epoch}}, "Emitted audio:device-changed after refresh");
      } else {
        logs::error(kTarget, "failed to emit device-changed: {}", emitted.error());
      }
    }

    {
      auto guard = state->lock();
      if (!guard) {
        logs::error(kTarget, "failed to lock device refresh state: {}", guard.error().to_string());
        should_continue = false;
      } else if ((*guard)->notification_epoch == target_epoch) {
        (*guard)->worker_running = false;
        should_continue = false;
      }
    }
    logs::debug(kTarget, {{"target_epoch", target_epoch}, {"should_continue", should_continue}},
                "Windows audio device refresh worker iteration completed");
  }
}

NotifierResult run_device_notification_listener(shell::App& app, core::OneshotReceiver<StopSignal> stop,
                                                DeviceEnumerator enumerate) {
  auto connection = backend::PulseConnection::connect("orvel-device-notifier");
  if (!connection) {
    return std::unexpected(notification_error(fmt::format(
        "Failed to create MMDeviceEnumerator instance for device notifications: {}", connection.error().text())));
  }
  // The client and the subscription stay on this thread's stack for the whole run, which the
  // callback's raw pointer relies on.
  const DeviceNotificationClient client{app, std::make_shared<DeviceRefreshState>(), std::move(enumerate)};
  Subscription subscription{&client};
  if (auto attached = subscription.attach(**connection); !attached) {
    return std::unexpected(notification_error(
        fmt::format("Failed to register device notification callback: {}", attached.error().text())));
  }

  std::optional<Clock::time_point> lost_since;
  auto last_attempt = Clock::now();
  while (true) {
    auto signal = stop.try_recv();
    // A received stop ends the loop, an empty channel goes on, and a sender dropped without a
    // signal is an error.
    if (signal) break;
    if (signal.error() == core::TryRecvError::Disconnected) {
      return std::unexpected(notification_error(
          fmt::format("Failed to receive shutdown signal: {}", core::RecvError{}.to_string())));
    }
    if (*connection && (*connection)->is_ready()) {
      // Each iterate waits at most kStopPoll, so the stop signal is seen within about that time; a
      // failed iteration sleeps instead of spinning.
      if (!(*connection)->iterate(kStopPoll)) std::this_thread::sleep_for(kStopPoll);
      continue;
    }
    // The server went away (restarted, or stopped for good): keep waiting for the stop signal
    // and pick the events up again once it is back, with a refresh for what changed meanwhile.
    if (!lost_since) {
      lost_since = Clock::now();
      logs::warn(kTarget, "Audio server connection lost; device notifications resume when it returns");
      // The dead connection is dropped only once, at the first sign of the loss.
      connection->reset();
    }
    std::this_thread::sleep_for(kStopPoll);
    // Reconnect attempts are spaced by kReconnectInterval, while the stop check keeps the
    // kStopPoll pace.
    if (Clock::now() - last_attempt < kReconnectInterval) continue;
    last_attempt = Clock::now();
    auto again = backend::PulseConnection::connect("orvel-device-notifier");
    if (!again || !subscription.attach(**again)) continue;
    *connection = std::move(*again);
    lost_since.reset();
    logs::info(kTarget, "Audio server connection restored");
    // One queued refresh covers whatever changed while the connection was down.
    queue_device_change(client, "server_reconnected");
  }

  // Unsubscribes only from a live connection; a lost one has nothing to detach.
  if (*connection && (*connection)->is_ready()) {
    if (auto detached = Subscription::detach(**connection); !detached) {
      return std::unexpected(notification_error(
          fmt::format("Failed to unregister device notification callback: {}", detached.error().text())));
    }
  }
  return {};
}

DeviceNotifierHandle::DeviceNotifierHandle(core::OneshotSender<StopSignal> stop,
                                           core::JoinHandle<NotifierResult> thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

DeviceNotifierHandle::~DeviceNotifierHandle() {
  // The stop signal goes out before the join; otherwise the join would wait on a thread that keeps
  // polling for it.
  if (stop_) {
    auto sender = std::move(*stop_);
    stop_.reset();
    (void)std::move(sender).send(StopSignal{});  // a receiver already gone is fine
  }
  if (thread_) {
    auto thread = std::move(*thread_);
    thread_.reset();
    auto joined = std::move(thread).join();
    // A panic in the thread is logged and not rethrown, since this runs in a destructor.
    if (!joined) {
      logs::error(kTypesTarget, "Device notifier thread panicked: {}", joined.error().debug());
    } else {
      logs::debug(kTypesTarget, "Device notifier thread joined successfully");
    }
  }
}

std::shared_ptr<DeviceNotifierHandle> start_device_notifier(shell::App& app, DeviceEnumerator enumerate) {
  auto [stop_sender, stop_receiver] = core::oneshot<StopSignal>();
  auto thread = core::spawn_thread(
      [&app, receiver = std::move(stop_receiver), enumerate = std::move(enumerate)]() mutable {
        return run_device_notification_listener(app, std::move(receiver), std::move(enumerate));
      });
  return std::make_shared<DeviceNotifierHandle>(std::move(stop_sender), std::move(thread));
}

}  // namespace orvel::audio
