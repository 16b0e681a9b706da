// A WebDriver session through WebKitWebDriver against a program built on the real shell and the
// placeholder page: it finds an element of the page and runs a script that invokes a command.
#include "support/webdriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace orvel::shell {
namespace {

using nlohmann::json;

// Starts a session on `binary`, waits for the page's version (read through the driver's element
// commands), runs `promise` and returns its answer.
json drive(const std::string& binary, const std::string& promise) {
  test::WebDriverSession session(binary);
  if (!session.ok()) return session.error();

  json text;
  for (int i = 0; i < 150 && text != "Version 0.5.3"; ++i) {
    text = session.element_text("#version");
    if (text != "Version 0.5.3") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(text, "Version 0.5.3");
  EXPECT_EQ(session.title(), "Orvel Desktop Recorder");

  return session.execute_async(promise);
}

TEST(WebDriverTest, a_session_on_a_shell_program_finds_an_element_and_invokes_a_command) {
  const json answer = drive(ORVEL_AUTOMATION_PROBE, "window.__ORVEL__.invoke('echo', {from: 'webdriver'})");
  // Objects compare by their keys, whatever order the page wrote them in.
  EXPECT_EQ(answer, json({{"args", {{"from", "webdriver"}}}, {"window", "main"}})) << answer.dump();
}

}  // namespace
}  // namespace orvel::shell
