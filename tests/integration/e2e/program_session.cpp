/*
 * Implements the ProgramSession fixture. SetUp skips without the test display and audio server,
 * gives the case its own owner-only runtime folder, then starts the program through WebDriver and
 * has the page keep chosen events in `window.__e2e`. The page helpers build JavaScript around
 * selectors and names quoted by `nlohmann::json::dump`, so any text becomes a valid JS string
 * literal. `end_program` ends the session and checks that the program ended, and `restart` is that
 * followed by a fresh start on the same folders. `launch_program` copies this process's
 * environment, runs the binary once more and waits for its exit status.
 */
#include "program_session.h"

#include "../logs/child_process.h"
#include "support/temp_home.h"

#include <cstdlib>

// The process environment, read by launch_program to hand the second launch the same variables.
extern char** environ;

namespace orvel::test {
namespace fs = std::filesystem;

void ProgramSession::SetUp() {
  if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
    GTEST_SKIP() << "needs the test services (scripts/with-test-services)";
  root_ = make_temp_dir("e2e");
  const fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime);
  // Owner-only access, as XDG_RUNTIME_DIR is expected to have.
  fs::permissions(runtime, fs::perms::owner_all);
  // The driver and the program inherit it; PULSE_SERVER keeps them on the test audio server.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  start_program();
}

void ProgramSession::start_program() {
  session_ = std::make_unique<WebDriverSession>(program_);
  ASSERT_TRUE(session_->ok()) << session_->error();
  // Each listener is awaited before the script answers, so every event after start_program returns
  // is kept, as a name and payload pair.
  const auto listening = session_->execute_async(R"js((async () => {
    window.__e2e = [];
    for (const name of ["send-error", "deep-link-received", "recording-normalization-started",
                        "recording-normalized", "recording-status", "action-recording"]) {
      await window.__ORVEL__.listen(name, (e) => window.__e2e.push({name: e.event, payload: e.payload}));
    }
    return true;
  })())js");
  ASSERT_EQ(listening, true) << listening.dump();
}

void ProgramSession::TearDown() { end_program(); }

void ProgramSession::end_program() {
  // Without a session, after a failed start or an earlier end, there is nothing to end.
  if (!session_) return;
  // The session's end closes the window the way the window manager would, so the program ends.
  // Once it has, its sockets are closed: the next start is the first instance again.
  if (session_->ok()) {
    EXPECT_TRUE(session_->end()) << "the program outlived its session";
  }
  // Reset even when the session had failed, so the next start_program builds a new session.
  session_.reset();
}

void ProgramSession::restart() {
  end_program();
  start_program();
}

nlohmann::json ProgramSession::events(const std::string& name) {
  // The dump adds the quotes and escapes, e.g. recording-normalized becomes the JS literal
  // "recording-normalized".
  return session_->execute("return window.__e2e.filter((e) => e.name === " + nlohmann::json(name).dump() +
                           ").map((e) => e.payload);");
}

bool ProgramSession::wait_for_event(const std::string& name, std::chrono::milliseconds timeout) {
  return session_->wait_for("window.__e2e.some((e) => e.name === " + nlohmann::json(name).dump() + ")", timeout);
}

void ProgramSession::click(const std::string& selector) {
  const std::string found = "document.querySelector(" + nlohmann::json(selector).dump() + ")";
  // A selector that never matches fails the test and returns before the click.
  ASSERT_TRUE(session_->wait_for(found + " !== null")) << selector;
  session_->execute(found + ".click();");
}

bool ProgramSession::shows(const std::string& selector, const std::string& text, std::chrono::milliseconds timeout) {
  // The optional chaining makes a missing element yield undefined rather than throw, so the wait
  // keeps polling until the element appears.
  return session_->wait_for("document.querySelector(" + nlohmann::json(selector).dump() +
                                ")?.textContent.includes(" + nlohmann::json(text).dump() + ") === true",
                            timeout);
}

void ProgramSession::pick_test_devices() {
  ASSERT_TRUE(session_->wait_for("document.querySelector('#input-device-mic') !== null"));
  for (const char* device : {"#input-device-mic", "#output-device-speakers"}) {
    // Clicking a ticked box would untick it, hence the check before the click.
    session_->execute(std::string("const c = document.querySelector('") + device + "'); if (!c.checked) c.click();");
    ASSERT_TRUE(session_->wait_for(std::string("document.querySelector('") + device + "').checked")) << device;
  }
}

void ProgramSession::record_five_seconds_with_a_pause() {
  // Stops after a failed start, so the spectrum and clock waits never run against a page that is
  // not recording.
  ASSERT_NO_FATAL_FAILURE(start_from_recorder_panel());
  ASSERT_NO_FATAL_FAILURE(five_seconds_with_a_pause());
}

void ProgramSession::start_from_recorder_panel() {
  // Right after a stop the card takes no press for a double-click interval, and shows it.
  click("[aria-label='Start recording']:not([aria-disabled='true'])");
  ASSERT_TRUE(shows("[data-testid=recording-status]", "Recording"));
}

void ProgramSession::five_seconds_with_a_pause() {
  // The live spectrum follows the tones.
  ASSERT_TRUE(session_->wait_for(
      "[...document.querySelectorAll('[aria-label=\"Live input spectrum\"] [data-testid=audio-waveform-bar]')]"
      ".some((bar) => parseFloat(bar.style.backgroundSize.split(' ')[1]) > 12)"));
  // Five seconds of tones; a busy page may skip a tick of the clock, so at least 00:05.
  ASSERT_TRUE(session_->wait_for(
      "(([m, s]) => 60 * m + s)(document.querySelector('[data-testid=recording-elapsed] span').textContent"
      ".split(':').map(Number)) >= 5"));
  click("[aria-label='Pause recording']");
  ASSERT_TRUE(shows("[data-testid=recording-status]", "Paused"));
  click("[aria-label='Resume recording']");
  ASSERT_TRUE(shows("[data-testid=recording-status]", "Recording"));
}

nlohmann::json ProgramSession::start_recording() {
  return session_->execute_async(R"js((async () => {
    const invoke = window.__ORVEL__.invoke;
    await invoke("set_selected_device", {deviceId: "mic", deviceType: "input"});
    await invoke("set_selected_device", {deviceId: "speakers", deviceType: "output"});
    return await invoke("start_recording");
  })())js");
}

int ProgramSession::launch_again(const std::vector<std::string>& args) { return launch_program(args, root_); }

int launch_program(const std::vector<std::string>& args, const fs::path& folder) {
  Environment env;
  // Splits each entry at its first '=', so values holding '=' stay whole; entries without '=' are
  // left out.
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    if (const auto equals = text.find('='); equals != std::string::npos)
      env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  const pid_t pid = spawn_child(ORVEL_PROGRAM, args, env, folder / "second.out", folder / "second.err");
  return wait_child(pid);
}

}  // namespace orvel::test
