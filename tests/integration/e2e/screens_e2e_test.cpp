// The screens on the real program through WebDriver, driven the way a person would: clicks on the
// page's own controls, tones on the test server's microphone and speakers, the global shortcut
// pressed on the test display.
#include "program_session.h"
#include "support/pulse_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Screens : public ProgramSession {
 protected:
  std::string path() { return session_->execute("return location.pathname;").get<std::string>(); }
  std::string status() {
    return session_->execute_async("window.__ORVEL__.invoke('status_recording')")["status"].get<std::string>();
  }
};

TEST_F(Screens, offline_recording_from_the_window_then_logs_export_and_the_global_shortcut) {
  TonePlayer speakers("speakers", 880.0, 0.5f, 30s);

  // Signed out, the guard shows sign-in; recording goes on without an account.
  click("[aria-label='Continue without signing in']");
  ASSERT_TRUE(session_->wait_for("location.pathname === '/offline'"));
  ASSERT_NO_FATAL_FAILURE(pick_test_devices());
  ASSERT_NO_FATAL_FAILURE(record_five_seconds_with_a_pause());
  click("[aria-label='Stop recording']");
  ASSERT_TRUE(wait_for_event("recording-normalized"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('[aria-label=\"Start recording\"]') !== null"));
  const auto normalized = events("recording-normalized");
  ASSERT_EQ(normalized.size(), 1u) << normalized.dump();
  EXPECT_EQ(normalized[0]["success"], true) << normalized.dump();

  // The about screen exports the logs to the desktop, made on the way as a new account has none,
  // and names the file.
  ASSERT_FALSE(fs::exists(fs::path(std::getenv("HOME")) / "Desktop"));
  click("[aria-label='About']");
  ASSERT_TRUE(session_->wait_for("location.pathname === '/about'"));
  session_->execute(
      "[...document.querySelectorAll('button')].find((b) => b.textContent.includes('Export Logs')).click();");
  ASSERT_TRUE(session_->wait_for("document.querySelector('[data-testid=exported-line]') !== null"))
      << session_->execute("return document.querySelector('[data-testid=toast]')?.textContent ?? '';").dump();
  const std::string line = session_->execute("return document.querySelector('[data-testid=exported-line] span').textContent;");
  EXPECT_TRUE(fs::exists(fs::path(std::getenv("HOME")) / "Desktop" / line)) << line;

  // The global shortcut starts a recording from any screen and stops it again.
  // The shortcut is empty by default; the settings screen needs a session, so it is saved directly.
  const auto saved = session_->execute_async(
      "window.__ORVEL__.invoke('update_setting', {key: 'systemRecordKey', value: {string: 'Ctrl+Shift+R'}})");
  ASSERT_TRUE(saved.is_array()) << saved.dump();
  // Signed out, it records from the offline screen, where the recording shows. A double press (a
  // double tap, a bouncing key) starts one recording and leaves it running. xdotool waits half its
  // delay after each of a press's six key events: one press every 80 ms.
  const auto statuses_before = events("recording-status").size();
  ASSERT_EQ(std::system("xdotool key --clearmodifiers --delay 27 ctrl+shift+r ctrl+shift+r"), 0);
  ASSERT_TRUE(session_->wait_for("window.__e2e.filter((e) => e.name === 'action-recording').length === 2"));
  ASSERT_TRUE(wait_until([&] { return status() == "recording"; }));
  ASSERT_TRUE(shows("[data-testid=recording-status]", "Recording"));
  EXPECT_EQ(path(), "/offline");
  // The clock counts from the first press: at 3 s the start has long answered, and the interval in
  // which a press still counts as part of the first has passed.
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('[data-testid=recording-elapsed]')?.textContent.trim() >= '00:03'"))
      << events("recording-status").dump();
  EXPECT_EQ(status(), "recording");

  // A press after that stops it; it was the only recording the presses made.
  ASSERT_EQ(std::system("xdotool key --clearmodifiers ctrl+shift+r"), 0);
  ASSERT_TRUE(wait_until([&] { return status() == "stopped"; }));
  EXPECT_EQ(path(), "/offline");
  ASSERT_TRUE(session_->wait_for("window.__e2e.filter((e) => e.name === 'recording-normalized').length === 2"));
  const auto statuses = events("recording-status");
  std::vector<std::string> seen;
  for (std::size_t i = statuses_before; i < statuses.size(); ++i) seen.push_back(statuses[i]["status"]);
  EXPECT_EQ(std::ranges::count(seen, "stopped"), 1) << statuses.dump();
}

TEST_F(Screens, offline_a_running_recording_keeps_its_stop_in_reach_and_stop_takes_a_press_as_soon_as_it_looks_ready) {
  const auto toast_says = [&](const std::string& text) {
    return session_->wait_for("[...document.querySelectorAll('[data-testid=toast]')].some((t) => t.textContent.includes(" +
                              nlohmann::json(text).dump() + "))");
  };
  click("[aria-label='Continue without signing in']");
  ASSERT_TRUE(session_->wait_for("location.pathname === '/offline'"));
  ASSERT_NO_FATAL_FAILURE(pick_test_devices());

  // The sign-in screen has no Stop: while a recording runs, "Back to login" is refused.
  ASSERT_NO_FATAL_FAILURE(start_from_recorder_panel());
  ASSERT_TRUE(session_->click("[aria-label='Back to login']"));
  ASSERT_TRUE(toast_says("Prevented going back to login while a recording is in progress."));
  EXPECT_EQ(path(), "/offline");
  EXPECT_EQ(status(), "recording");
  // Home is for the signed in: the way there from About ends back here, where Stop is.
  click("[aria-label='About']");
  ASSERT_TRUE(session_->wait_for("location.pathname === '/about'"));
  click("[aria-label='Back to home']");
  ASSERT_TRUE(session_->wait_for("location.pathname !== '/about'"));
  EXPECT_EQ(path(), "/offline");
  ASSERT_TRUE(shows("[data-testid=recording-status]", "Recording"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('[aria-label=\"Stop recording\"]')?.disabled === false"));
  ASSERT_TRUE(session_->click("[aria-label='Stop recording']"));
  ASSERT_TRUE(wait_until([&] { return status() == "stopped"; }));

  // Right after a start, Stop is pressed the moment it is enabled, however soon that is.
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('[aria-label=\"Start recording\"]:not([aria-disabled=\"true\"])') !== null"));
  const auto pressed = session_->execute_async(R"js(new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      const stop = document.querySelector('[aria-label="Stop recording"]');
      if (!stop || stop.disabled) return;
      observer.disconnect();
      stop.click();
      resolve(true);
    });
    observer.observe(document.body, {subtree: true, childList: true, attributes: true, attributeFilter: ['disabled']});
    document.querySelector('[aria-label="Start recording"]').click();
  }))js");
  ASSERT_EQ(pressed, true) << pressed.dump();
  EXPECT_TRUE(wait_until([&] { return status() == "stopped"; })) << events("recording-status").dump();

  // Once the page shows nothing running, the way to sign-in is open.
  ASSERT_TRUE(session_->wait_for("document.querySelector('[aria-label=\"Start recording\"]') !== null"));
  ASSERT_TRUE(session_->click("[aria-label='Back to login']"));
  ASSERT_TRUE(session_->wait_for("location.pathname === '/login'"));
}

}  // namespace
}  // namespace orvel::test
