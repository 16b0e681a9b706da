/*
 * Checks that setup_app finishes on a headless app whose device enumeration always fails: every
 * state is still managed, two error notices go out, the settings load and the URL scheme entry is
 * written. It also checks that a file where the applications folder belongs makes setup fail, and
 * that start URLs reach the deep-link listener. Each case first drops DISPLAY and creates the
 * "main" window.
 */
#include "app/setup.h"

#include "audio/recording/recording_state.h"
#include "auth/login_state.h"
#include "auth/session_check.h"
#include "settings/settings_state.h"
#include "shell/headless_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using orvel::shell::HeadlessApp;
using orvel::shell::Json;

namespace {

// Fails the way a host with no audio server would, so setup takes its device-error path on every
// run.
orvel::audio::DeviceList no_audio_server() {
  return std::unexpected(orvel::AudioError(orvel::AudioErrorKind::GetDevicesFailure,
                                           "Failed to enumerate PulseAudio devices: no server"));
}

class Setup : public testing::Test {
 protected:
  void SetUp() override {
    // The first "send-error" notice that the first case checks, the one without a level, comes
    // from this missing shortcut facility.
    unsetenv("DISPLAY");  // no shortcut facility in these cases
    (void)app_.create_window(orvel::shell::make_window_config("main"));
  }
  HeadlessApp app_;
};

TEST_F(Setup, WithoutAudioItNoticesAndStillCompletesWithEveryStateManaged) {
  orvel::app::SetupOptions options;
  options.enumerate = no_audio_server;
  ASSERT_TRUE(orvel::app::setup_app(app_, options));
  EXPECT_TRUE(app_.try_state<orvel::settings::SettingsState>());
  EXPECT_TRUE(app_.try_state<orvel::recording::RecordingState>());
  EXPECT_TRUE(app_.try_state<orvel::recording::RecordingProcessingState>());
  EXPECT_TRUE(app_.try_state<orvel::auth::LoginState>());
  EXPECT_TRUE(app_.try_state<orvel::auth::JwksCache>());

  // Order matters: the shortcut notice comes first, then the audio one, reported at level "info"
  // rather than as a failure.
  const auto notices = app_.events_named("send-error");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_FALSE(notices[0].payload.contains("level"));  // the shortcut facility is missing
  EXPECT_EQ(notices[1].payload.dump(),
            R"({"message":"Error getting audio devices: Failed to enumerate PulseAudio devices: no server","level":"info"})");
  // The settings were loaded into the cache.
  EXPECT_EQ((*app_.try_state<orvel::settings::SettingsState>()->lock())->settings.size(), 4u);
  // The URL scheme went to the user's data folder.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(std::getenv("XDG_DATA_HOME")) /
                                      "applications/com.orvelhq.orvel-recorder.desktop"));
}

TEST_F(Setup, ASchemeFolderInTheWayFailsSetup) {
  std::filesystem::path apps = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  // A regular file at the folder's path makes creating applications/ under it fail.
  std::filesystem::remove_all(apps);
  std::ofstream(apps) << "in the way";
  orvel::app::SetupOptions options;
  options.enumerate = no_audio_server;
  EXPECT_FALSE(orvel::app::setup_app(app_, options));
  // Removes the blocking file so later cases sharing this data folder can register the scheme
  // again.
  std::filesystem::remove(apps);
}

TEST_F(Setup, TheCloseGuardIsOnMainAndStartUrlsReachTheListener) {
  orvel::app::SetupOptions options;
  options.enumerate = no_audio_server;
  options.start_urls = {"https://example.com/x"};
  ASSERT_TRUE(orvel::app::setup_app(app_, options));
  // The start URL event is checked only after queued work has run.
  app_.run_pending();
  ASSERT_EQ(app_.events_named("deep-link-received").size(), 1u);
  EXPECT_EQ(app_.events_named("deep-link-received")[0].payload, Json("https://example.com/x"));
  EXPECT_TRUE(app_.request_close("main"));  // no recording: closes
}

}  // namespace
