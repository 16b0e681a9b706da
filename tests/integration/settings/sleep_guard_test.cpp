#include "audio/recording/sleep_guard.h"

#include <gtest/gtest.h>

#include "integration/settings/private_services.h"
#include "unit/settings/settings_fixture.h"

namespace orvel::recording {
namespace {
using settings::test::PrivateBus;
using settings::test::start_dbusmock;
using settings::test::wait_until;

// Inhibitors that the logind stand-in holds: (what, who, why, mode).
std::vector<std::array<std::string, 4>> inhibitors(const PrivateBus& bus) {
  std::vector<std::array<std::string, 4>> found;
  GVariant* reply = bus.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "ListInhibitors", nullptr);
  // An error reply, such as no owner of login1 on the bus, gives an empty list, the same as no
  // inhibitors held.
  if (!reply) return found;
  GVariantIter* iter = nullptr;
  // The &s formats borrow strings from the variant, and g_variant_iter_loop releases each item on
  // the next turn. push_back copies them into std::string before that happens.
  const gchar *what, *who, *why, *mode;
  // uid and pid are read only to match the (ssssuu) signature, and are then dropped.
  guint32 uid, pid;
  // The reply is a tuple holding one array; g_variant_get hands out a new iterator, which is freed
  // below.
  g_variant_get(reply, "(a(ssssuu))", &iter);
  while (g_variant_iter_loop(iter, "(&s&s&s&suu)", &what, &who, &why, &mode, &uid, &pid))
    found.push_back({what, who, why, mode});
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

class SleepPrevention : public testing::Test {
 protected:
  // Each member starts its own dbus-daemon when the fixture is constructed, which is before SetUp.
  // It stops again with the fixture.
  PrivateBus system_bus;
  PrivateBus session_bus;
  void SetUp() override {
    // Overwrite is 1, so any address the process already had, or one a previous test set, is
    // replaced.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus.address().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str(), 1);
  }
};

TEST_F(SleepPrevention, holds_a_sleep_idle_block_inhibitor_while_the_guard_lives) {
  auto logind = start_dbusmock(system_bus, true, "org.freedesktop.login1", {"--template", "logind"});
  {
    // The inner block bounds the guard's lifetime, so its release can be checked after the block.
    auto guard = start_sleep_prevention();
    ASSERT_TRUE(guard) << guard.error().message;
    const auto held = inhibitors(system_bus);
    ASSERT_EQ(held.size(), 1u);
    // Fields by index: 0 is what, 3 is mode.
    EXPECT_EQ(held[0][0], "sleep:idle");
    EXPECT_EQ(held[0][3], "block");
  }
  // The stand-in drops an inhibitor when its descriptor is closed.
  EXPECT_TRUE(wait_until([&] { return inhibitors(system_bus).empty(); }));
}

TEST_F(SleepPrevention, the_screen_saver_is_held_off_while_the_guard_lives) {
  auto logind = start_dbusmock(system_bus, true, "org.freedesktop.login1", {"--template", "logind"});
  const auto log = orvel::test::make_temp_dir("screensaver") / "calls.log";
  // There is no template here: the object has no methods until AddMethod supplies them below. -l
  // logs every call to the file.
  auto screen_saver = start_dbusmock(
      session_bus, false, "org.freedesktop.ScreenSaver",
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "-l", log.string()});
  // Each entry gives the method name, the in signature, the out signature and the Python body.
  // Inhibit returns the cookie 7, so the release can be matched to it.
  for (auto [method, in, out, code] : {std::array<const char*, 4>{"Inhibit", "ss", "u", "ret = 7"},
                                       std::array<const char*, 4>{"UnInhibit", "u", "", ""}}) {
    GVariant* added = session_bus.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                       "org.freedesktop.DBus.Mock", "AddMethod",
                                       g_variant_new("(sssss)", "org.freedesktop.ScreenSaver", method, in, out, code));
    ASSERT_NE(added, nullptr);
    g_variant_unref(added);
  }
  {
    auto guard = start_sleep_prevention();
    ASSERT_TRUE(guard);
    EXPECT_NE(settings::test::read_file(log).find("Inhibit \"Orvel Desktop Recorder\""), std::string::npos);
    EXPECT_EQ(settings::test::read_file(log).find("UnInhibit"), std::string::npos);
  }
  // This is checked at once, without wait_until: by the end of the block, UnInhibit with the
  // cookie from Inhibit is already in the log.
  EXPECT_NE(settings::test::read_file(log).find("UnInhibit 7"), std::string::npos) << settings::test::read_file(log);
}

TEST_F(SleepPrevention, without_logind_the_recording_goes_on_with_a_warning) {
  testing::internal::CaptureStderr();
  { ASSERT_TRUE(start_sleep_prevention()); }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No logind; the system may sleep while recording"),
            std::string::npos);
}

TEST_F(SleepPrevention, without_a_system_bus_the_recording_goes_on_with_a_warning) {
  // This replaces the address SetUp set with a socket path that cannot exist, so connecting to the
  // system bus itself fails.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvel-test-bus", 1);
  testing::internal::CaptureStderr();
  { ASSERT_TRUE(start_sleep_prevention()); }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("No system bus; the system may sleep while recording"),
            std::string::npos);
}

TEST_F(SleepPrevention, an_error_answered_by_logind_fails_the_start) {
  // A bare mock owns the login1 name and object, so the Inhibit added below is the only one there.
  auto logind = start_dbusmock(system_bus, true, "org.freedesktop.login1",
                               {"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"});
  // Inhibit takes ssss and returns h, but its body raises AccessDenied, so every call gets a D-Bus
  // error reply.
  GVariant* added = system_bus.call(
      "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod",
      g_variant_new("(sssss)", "org.freedesktop.login1.Manager", "Inhibit", "ssss", "h",
                    "raise dbus.exceptions.DBusException('Access denied', "
                    "name='org.freedesktop.DBus.Error.AccessDenied')"));
  ASSERT_NE(added, nullptr);
  g_variant_unref(added);

  auto guard = start_sleep_prevention();
  ASSERT_FALSE(guard);
  // Unlike a missing logind, an error answer from logind fails the start.
  EXPECT_EQ(guard.error().code, AudioErrorCode::plain(AudioErrorKind::RecordingStartFailed));
  EXPECT_EQ(guard.error().message, "Failed to prevent system sleep or display timeout while recording");
}

TEST_F(SleepPrevention, dropping_the_stop_sender_ends_the_worker_like_the_stop_message) {
  auto logind = start_dbusmock(system_bus, true, "org.freedesktop.login1", {"--template", "logind"});
  auto guard = start_sleep_prevention();
  ASSERT_TRUE(guard);
  guard->stop_sender.reset();  // the channel closes without a message
  // The worker is moved out and joined. Both the join result and the value it carries must be
  // true.
  auto result = std::move(*guard->worker).join();
  // This empties the moved-from worker the guard still holds.
  guard->worker.reset();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // The worker ending on its own released the logind inhibitor as well.
  EXPECT_TRUE(wait_until([&] { return inhibitors(system_bus).empty(); }));
}

}  // namespace
}  // namespace orvel::recording
