// A WebDriver session through WebKitWebDriver on a program built on the GTK shell, started with
// "--automation": scripts run in its `main` page, the way the interface itself would call.
// The driver runs in a process group of its own, with the program and everything the program
// starts; the session's end takes the whole group down.
#pragma once

#include "support/wait.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace httplib {
class Client;
}

namespace orvel::test {

class WebDriverSession {
 public:
  // Starts WebKitWebDriver (inheriting this process's environment) and a session on `binary`;
  // ok() once the page has its bridge.
  explicit WebDriverSession(const std::string& binary, const std::vector<std::string>& args = {"--automation"});
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The value of `body`, run as a function body in the page.
  nlohmann::json execute(const std::string& body);
  // Waits for `promise` (an expression) in the page: its value, or {"rejected": reason}.
  nlohmann::json execute_async(const std::string& promise);
  // Polls `condition` (an expression) until it is true in the page.
  bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = kPatience);
  // Through the driver's own commands, not a script: the text of the first element matching the
  // CSS `selector` (null when there is none yet) and the window's title.
  nlohmann::json element_text(const std::string& selector);
  // A real click on the first element matching `selector`, as the driver's input: a user gesture
  // to the page, unlike a script's click(). False when there is none or the driver refused.
  bool click(const std::string& selector);
  nlohmann::json title();

  // The program's process, started by the driver; -1 when it is not found.
  pid_t program_pid() const;
  // Ends the session, which asks the program's window to close; true once the program has ended
  // (or had ended before).
  bool end();

 private:
  nlohmann::json post(const std::string& path, const nlohmann::json& body);
  nlohmann::json get(const std::string& path);

  // Starts the driver on a free port; false when it ended before it answered.
  bool start_driver();

  pid_t driver_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  std::string error_;
};

}  // namespace orvel::test
