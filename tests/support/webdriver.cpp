#include "support/webdriver.h"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace orvel::test {
namespace {

// The key under which WebDriver answers carry an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

nlohmann::json parsed(const httplib::Result& r) {
  return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json{{"value", {{"error", "no response"}}}};
}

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

// The parent process id from /proc/PID/stat (the field after the command in parentheses).
pid_t parent_of(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

}  // namespace

WebDriverSession::WebDriverSession(const std::string& binary, const std::vector<std::string>& args) {
  const int port = free_port();
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  client_->set_read_timeout(60, 0);
  const std::string port_arg = "--port=" + std::to_string(port);
  char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
  if (posix_spawnp(&driver_, "WebKitWebDriver", nullptr, nullptr, argv, environ) != 0) {
    driver_ = -1;
    error_ = "WebKitWebDriver could not be started";
    return;
  }
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    if (auto r = client_->Get("/status"); r && r->status == 200) ready = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    error_ = "WebKitWebDriver did not answer";
    return;
  }
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  const nlohmann::json created = post("/session", capabilities);
  if (!created["value"].contains("sessionId")) {
    error_ = "no session: " + created.dump();
    return;
  }
  session_ = "/session/" + created["value"]["sessionId"].get<std::string>();
  if (!wait_for("window.__ORVEL__ && document.readyState === 'complete'")) error_ = "the page has no bridge";
}

WebDriverSession::~WebDriverSession() {
  if (!session_.empty()) client_->Delete(session_);
  if (driver_ <= 0) return;
  kill(driver_, SIGTERM);
  waitpid(driver_, nullptr, 0);
}

nlohmann::json WebDriverSession::post(const std::string& path, const nlohmann::json& body) {
  return parsed(client_->Post(path, body.dump(), "application/json"));
}

nlohmann::json WebDriverSession::get(const std::string& path) { return parsed(client_->Get(path)); }

nlohmann::json WebDriverSession::execute(const std::string& body) {
  return post(session_ + "/execute/sync", {{"script", body}, {"args", nlohmann::json::array()}})["value"];
}

nlohmann::json WebDriverSession::execute_async(const std::string& promise) {
  const std::string script = "const done = arguments[arguments.length - 1]; (" + promise +
                             ").then(done, (e) => done({rejected: e}));";
  return post(session_ + "/execute/async", {{"script", script}, {"args", nlohmann::json::array()}})["value"];
}

bool WebDriverSession::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (execute("return Boolean(" + condition + ");") == true) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

nlohmann::json WebDriverSession::element_text(const std::string& selector) {
  const nlohmann::json found = post(session_ + "/element", {{"using", "css selector"}, {"value", selector}});
  if (!found["value"].contains(kElementKey)) return nullptr;
  const nlohmann::json text = get(session_ + "/element/" + found["value"][kElementKey].get<std::string>() + "/text");
  return text["value"].is_string() ? text["value"] : nlohmann::json();
}

bool WebDriverSession::click(const std::string& selector) {
  const nlohmann::json found = post(session_ + "/element", {{"using", "css selector"}, {"value", selector}});
  if (!found["value"].contains(kElementKey)) return false;
  const nlohmann::json clicked =
      post(session_ + "/element/" + found["value"][kElementKey].get<std::string>() + "/click", nlohmann::json::object());
  return clicked.contains("value") && clicked["value"].is_null();
}

nlohmann::json WebDriverSession::title() { return get(session_ + "/title")["value"]; }

pid_t WebDriverSession::program_pid() const {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(entry.path() / "stat") == driver_) return std::stoi(name);
  }
  return -1;
}

}  // namespace orvel::test
