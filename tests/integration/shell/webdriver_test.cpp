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

TEST(WebDriverTest, a_session_finds_an_element_and_runs_a_script_that_invokes_a_command) {
  WebDriver driver;
  ASSERT_TRUE(driver.wait_ready()) << "WebKitWebDriver did not start";

  const Json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", ORVEL_AUTOMATION_PROBE}, {"args", {"--automation"}}}}}}}}};
  const Json created = driver.post("/session", capabilities);
  ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
  const std::string session = "/session/" + created["value"]["sessionId"].get<std::string>();

  // The page boots on its own; the version comes through the bridge.
  std::string text;
  for (int i = 0; i < 100 && text != "Version 0.5.3"; ++i) {
    const Json found = driver.post(session + "/element", {{"using", "css selector"}, {"value", "#version"}});
    if (found["value"].contains(kElementKey)) {
      const Json got = driver.get(session + "/element/" + found["value"][kElementKey].get<std::string>() + "/text");
      if (got["value"].is_string()) text = got["value"].get<std::string>();
    }
    if (text != "Version 0.5.3") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(text, "Version 0.5.3");

  const Json answer = driver.post(
      session + "/execute/async",
      {{"script",
        "const done = arguments[arguments.length - 1];"
        "window.__ORVEL__.invoke('echo', {from: 'webdriver'}).then(done, (e) => done({rejected: e}));"},
       {"args", Json::array()}});
  // Compared as sorted objects: the key order is the page's.
  EXPECT_EQ(nlohmann::json(answer["value"]), nlohmann::json(Json{{"args", {{"from", "webdriver"}}}, {"window", "main"}}))
      << answer.dump();

  const Json title = driver.get(session + "/title");
  EXPECT_EQ(title["value"], "Orvel Desktop Recorder");
  driver.del(session);
}

}  // namespace
}  // namespace orvel::shell
