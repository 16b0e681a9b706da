// A WebDriver session through WebKitWebDriver against a program built on the real shell: it
// finds an element of the embedded page and runs a script that invokes a command.
#include "shell/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace orvel::shell {
namespace {

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

class WebDriver {
 public:
  WebDriver() : port_(free_port()), client_("127.0.0.1", port_) {
    client_.set_read_timeout(60, 0);
    const std::string port_arg = "--port=" + std::to_string(port_);
    char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
    if (posix_spawnp(&pid_, "WebKitWebDriver", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~WebDriver() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  bool wait_ready() {
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (auto r = client_.Get("/status"); r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Json post(const std::string& path, const Json& body) {
    auto r = client_.Post(path, body.dump(), "application/json");
    return r ? Json::parse(r->body, nullptr, false) : Json{{"value", {{"error", "no response"}}}};
  }
  Json get(const std::string& path) {
    auto r = client_.Get(path);
    return r ? Json::parse(r->body, nullptr, false) : Json{{"value", {{"error", "no response"}}}};
  }
  void del(const std::string& path) { client_.Delete(path); }

 private:
  int port_;
  pid_t pid_ = -1;
  httplib::Client client_;
};

// Starts a session on `binary`, waits for the page's version (read through the bridge), runs
// `script` asynchronously and returns its answer.
Json drive(const std::string& binary, const std::string& script) {
  WebDriver driver;
  if (!driver.wait_ready()) return "WebKitWebDriver did not start";
  const Json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
  const Json created = driver.post("/session", capabilities);
  if (!created["value"].contains("sessionId")) return created;
  const std::string session = "/session/" + created["value"]["sessionId"].get<std::string>();

  std::string text;
  for (int i = 0; i < 150 && text != "Version 0.5.3"; ++i) {
    const Json found = driver.post(session + "/element", {{"using", "css selector"}, {"value", "#version"}});
    if (found["value"].contains(kElementKey)) {
      const Json got = driver.get(session + "/element/" + found["value"][kElementKey].get<std::string>() + "/text");
      if (got["value"].is_string()) text = got["value"].get<std::string>();
    }
    if (text != "Version 0.5.3") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(text, "Version 0.5.3");
  EXPECT_EQ(driver.get(session + "/title")["value"], "Orvel Desktop Recorder");

  const Json answer = driver.post(
      session + "/execute/async",
      {{"script", "const done = arguments[arguments.length - 1];" + script + ".then(done, (e) => done({rejected: e}));"},
       {"args", Json::array()}});
  driver.del(session);
  return answer["value"];
}

TEST(WebDriverTest, a_session_on_a_shell_program_finds_an_element_and_invokes_a_command) {
  const Json answer = drive(ORVEL_AUTOMATION_PROBE, "window.__ORVEL__.invoke('echo', {from: 'webdriver'})");
  // Compared as sorted objects: the key order is the page's.
  EXPECT_EQ(nlohmann::json(answer), nlohmann::json(Json{{"args", {{"from", "webdriver"}}}, {"window", "main"}}))
      << answer.dump();
}

TEST(WebDriverTest, a_session_on_the_real_program_invokes_a_command) {
  const Json answer = drive(ORVEL_PROGRAM, "window.__ORVEL__.invoke('shell|app_version')");
  EXPECT_EQ(answer, "0.5.3") << answer.dump();
}

}  // namespace
}  // namespace orvel::shell
