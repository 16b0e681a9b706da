// The real program under the test display and audio server, driven through WebDriver, with a
// runtime folder of its own (the single-instance socket) beside the test's temporary home.
// The page keeps every event of interest in `window.__e2e` for the test to read.
#pragma once

#include "support/webdriver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvel::test {

inline constexpr const char* kMainTitle = "Orvel Desktop Recorder";

class ProgramSession : public ::testing::Test {
 protected:
  void SetUp() override;
  // Ends the session and checks that the program ended with it.
  void TearDown() override;
  // Starts the driver on `program_` and has the page keep the events of interest.
  void start_program();
  void end_program();

  // The events named `name` the page has received so far, payloads in arrival order.
  nlohmann::json events(const std::string& name);
  // Waits until the page has received an event named `name`.
  bool wait_for_event(const std::string& name, std::chrono::milliseconds timeout = kPatience);
  // Clicks the first element matching the CSS `selector` once it is there.
  void click(const std::string& selector);
  // Waits until the first element matching `selector` holds `text`.
  bool shows(const std::string& selector, const std::string& text,
             std::chrono::milliseconds timeout = kPatience);
  // Ticks the test server's "mic" and "speakers" in the home screen's device picker.
  void pick_test_devices();
  // From the recorder panel: starts, sees the live spectrum move and the clock pass 00:05,
  // pauses and resumes; the recording goes on.
  void record_five_seconds_with_a_pause();
  // Starts from the recorder panel; the panel then shows the recording.
  void start_from_recorder_panel();
  // With a recording on the home screen: the live spectrum moves, the clock passes 00:05, a
  // pause and a resume; the recording goes on.
  void five_seconds_with_a_pause();
  // Selects the test server's "mic" and "speakers" and starts a recording; the command's answer.
  nlohmann::json start_recording();
  // Launches the program again with `args`; its exit status.
  int launch_again(const std::vector<std::string>& args);
  // Ends the program and starts it afresh on the same folders, as a person reopening it would.
  void restart();

  // The binary SetUp and restart() start; a fixture may choose another before SetUp.
  std::string program_ = ORVEL_PROGRAM;
  std::filesystem::path root_;
  std::unique_ptr<WebDriverSession> session_;
};

// Runs the program once more with `args` in the test's environment, its output kept in `folder`;
// its exit status.
int launch_program(const std::vector<std::string>& args, const std::filesystem::path& folder);

}  // namespace orvel::test
