/*
 * Tests the device notifier and the refresh worker. Dropping a DeviceNotifierHandle stops and
 * joins its thread and logs whether it returned or panicked. The listener fails with a
 * notification error code when no server is reachable. queue_device_change starts a refresh worker
 * that runs again for changes queued mid-refresh, and it refuses work once the refresh state's
 * lock is poisoned.
 */
#include "audio/device_watcher.h"
#include "core/panic.h"
#include "log_capture.h"
#include "shell/headless_app.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace orvel::audio {
namespace {

TEST(DeviceNotifierHandle, release_stops_and_joins_and_logs_how_the_thread_ended) {
  // Created first, so only this test's events are collected.
  test::LogCapture logs;
  shell::HeadlessApp app;
  {
    // No server: the notifier ends at once with an error result, which is not reported further.
    setenv("PULSE_SERVER", "unix:/nonexistent/orvel-no-server", 1);
    // The handle returned here is dropped at the end of the block, which joins the thread and logs
    // the single "joined successfully" line.
    auto notifier = start_device_notifier(app);
  }
  {
    auto [stop, receiver] = core::oneshot<StopSignal>();
    auto thread = core::spawn_thread([receiver = std::move(receiver)]() -> NotifierResult {
      (void)receiver.recv();  // the stop arrives before the join
      core::panic("notifier failed");
    });
    DeviceNotifierHandle handle(std::move(stop), std::move(thread));
  }
  auto joined = logs.with_message("Device notifier thread joined successfully");
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].level, logs::Level::Debug);
  EXPECT_EQ(joined[0].target, "orvel_recorder_lib::types");
  auto panicked = logs.with_message("Device notifier thread panicked: Any { .. }");
  ASSERT_EQ(panicked.size(), 1u);
  EXPECT_EQ(panicked[0].level, logs::Level::Error);
}

TEST(DeviceNotifierHandle, listener_fails_with_notification_codes) {
  setenv("PULSE_SERVER", "unix:/nonexistent/orvel-no-server", 1);
  shell::HeadlessApp app;
  {
    auto [stop, receiver] = core::oneshot<StopSignal>();
    auto result = run_device_notification_listener(app, std::move(receiver));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, AudioErrorCode::plain(AudioErrorKind::NotificationFailed));
    EXPECT_TRUE(result.error().message.starts_with(
        "Failed to create MMDeviceEnumerator instance for device notifications: "));
  }
}

// ---- the refresh worker, with a scripted enumerator ---------------------------------------------

TEST(RefreshWorker, notifications_during_a_refresh_make_the_same_worker_go_again) {
  shell::HeadlessApp app;
  auto app_state = std::make_shared<settings::SettingsState>();
  app.manage(app_state);
  std::atomic<int> enumerations{0};
  DeviceNotificationClient client{app, std::make_shared<DeviceRefreshState>(), nullptr};
  client.enumerate = [&]() -> DeviceList {
    // A notification that arrives while the first refresh runs.
    if (enumerations.fetch_add(1) == 0) queue_device_change(client, "device_added");
    return std::vector<AudioDevice>{{"Mic", "mic", DeviceType::Input, true, false}};
  };
  ASSERT_TRUE(queue_device_change(client, "device_added"));
  // Waits for the worker to finish before reading the counters.
  EXPECT_TRUE(orvel::test::wait_until([&] { return !(*client.state->lock())->worker_running; }));
  EXPECT_EQ((*client.state->lock())->notification_epoch, 2u);
  EXPECT_EQ(app.events_named("audio:device-changed").size(), 2u);
  EXPECT_EQ((*app_state->lock())->audio_devices.size(), 1u);
}

TEST(RefreshWorker, a_poisoned_refresh_state_refuses_the_notification) {
  shell::HeadlessApp app;
  DeviceNotificationClient client{app, std::make_shared<DeviceRefreshState>(), nullptr};
  try {
    auto guard = client.state->lock();
    // Throwing while the guard is held marks the lock poisoned.
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(queue_device_change(client, "device_added"));
}

}  // namespace
}  // namespace orvel::audio
