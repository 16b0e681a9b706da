// A WebDriver session through WebKitWebDriver against a program built on the real shell and the
// placeholder page: it finds an element of the page and runs a script that invokes a command; the
// session's end closes the window, and the program ends with it.
#include "deployment.h"
#include "support/webdriver.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::shell {
namespace {

using nlohmann::json;

// Starts a session on `binary`, waits for the page's version (read through the driver's element
// commands), runs `promise`, ends the session and returns the promise's answer.
json drive(const std::string& binary, const std::string& promise) {
  test::WebDriverSession session(binary);
  if (!session.ok()) return session.error();

  const std::string version = std::string("Version ") + deployment::kVersion;
  EXPECT_TRUE(test::wait_until([&] { return session.element_text("#version") == version; }))
      << session.element_text("#version").dump();
  EXPECT_EQ(session.title(), "Orvel Desktop Recorder");

  const json answer = session.execute_async(promise);
  EXPECT_TRUE(session.end()) << "the program outlived its session";
  return answer;
}

TEST(WebDriverTest, a_session_on_a_shell_program_finds_an_element_and_invokes_a_command) {
  const json answer = drive(ORVEL_AUTOMATION_PROBE, "window.__ORVEL__.invoke('echo', {from: 'webdriver'})");
  // Objects compare by their keys, whatever order the page wrote them in.
  EXPECT_EQ(answer, json({{"args", {{"from", "webdriver"}}}, {"window", "main"}})) << answer.dump();
}

}  // namespace
}  // namespace orvel::shell
