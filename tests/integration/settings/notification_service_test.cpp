#include "shell/notification_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "integration/settings/private_services.h"
#include "settings/notification.h"
#include "unit/settings/settings_fixture.h"

namespace orvel::settings {
namespace {

class DesktopNotifications : public test::SettingsFixture {
 protected:
  // The notification library talks over the process's shared session connection, which ends
  // the process when its bus goes away while the main loop runs. The bus therefore lives until
  // the process exits, after every test.
  static inline std::unique_ptr<test::PrivateBus> session_bus;
  static void SetUpTestSuite() {
    if (!session_bus) session_bus = std::make_unique<test::PrivateBus>();
  }
  void SetUp() override { setenv("DBUS_SESSION_BUS_ADDRESS", session_bus->address().c_str(), 1); }
};

TEST_F(DesktopNotifications, a_notification_reaches_the_daemon_and_is_announced) {
  const auto log = orvel::test::make_temp_dir("notify") / "daemon.log";
  auto daemon = test::start_dbusmock(*session_bus, false, "org.freedesktop.Notifications",
                                     {"--template", "notification_daemon", "-l", log.string()});
  ASSERT_TRUE(shell::install_notifications(app));
  open_window("main");

  ASSERT_TRUE(show_app_notification(app, state, recording_started_notification()));
  EXPECT_TRUE(test::wait_until([&] {
    const auto text = test::read_file(log);
    return text.find("Notify") != std::string::npos &&
           text.find("\"Recording Started\" \"Your Orvel audio recording has started.\"") != std::string::npos;
  })) << test::read_file(log);
  auto events = app.events_named("notification-shown");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"data":null,"id":"orvel_recording_started"})");

  // The recording-error watcher shows its notification from its own thread.
  std::expected<void, std::string> from_watcher;
  std::thread([&] { from_watcher = show_app_notification(app, state, recording_error_notification()); }).join();
  EXPECT_TRUE(from_watcher) << from_watcher.error();
  EXPECT_TRUE(test::wait_until([&] { return test::read_file(log).find("\"Recording Error\"") != std::string::npos; }));
  EXPECT_EQ(app.events_named("notification-shown").size(), 2u);

  // Without a daemon the service refuses, and nothing is announced.
  daemon->stop();
  auto refused = show_app_notification(app, state, recording_stopped_notification());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("failed to show notification: ")) << refused.error();
  EXPECT_EQ(app.events_named("notification-shown").size(), 2u);
}

}  // namespace
}  // namespace orvel::settings
