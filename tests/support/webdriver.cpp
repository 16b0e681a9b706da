/*
 * Drives the program under test through WebKitWebDriver. The constructor starts the driver on a
 * free loopback port as the leader of its own process group, retrying up to five times, opens a
 * session whose capabilities name the binary and its arguments, and waits for the page's bridge.
 * Failures go into error_ instead of being thrown. Every request goes through one httplib client
 * and comes back as parsed JSON. On destruction the session is deleted, the program is awaited,
 * and the driver's whole group is terminated, killed if it lingers, and collected.
 */
#include "support/webdriver.h"

#include "support/child_processes.h"

#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

extern char** environ;

namespace orvel::test {
namespace {
namespace fs = std::filesystem;

// The key under which WebDriver answers carry an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

nlohmann::json parsed(const httplib::Result& r) {
  // Bad JSON yields a discarded value instead of an exception; no response at all becomes an error
  // object under "value".
  return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json{{"value", {{"error", "no response"}}}};
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding port 0 lets the kernel pick a free port, read back by getsockname; it is released
  // before the driver binds, so start_driver checks who holds it.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The socket inodes listening on TCP `port`, from /proc/net/tcp and tcp6.
std::set<std::string> listening_inodes(int port) {
  std::set<std::string> inodes;
  char wanted[8];
  // /proc/net/tcp writes the local port as four uppercase hex digits after a colon: 4444 becomes
  // ":115C".
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is a listening socket; matching the address's end covers both the IPv4 and the
      // IPv6 tables.
      if (state == "0A" && local.ends_with(wanted)) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether `pid` itself holds the socket listening on `port` (the port was free when picked, but
// anything may have taken it since).
bool listens_on(pid_t pid, int port) {
  const auto inodes = listening_inodes(port);
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ignored)) {
    const std::string target = fs::read_symlink(entry.path(), ignored).string();
    // Targets read "socket:[INODE]"; the substring drops the eight-character prefix and the
    // closing bracket.
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// The parent process id from /proc/PID/stat (the field after the command in parentheses).
pid_t parent_of(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The last ')' is used because the command name itself may contain parentheses or spaces.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// Collects every ended member of process group `group` that is a child of ours; true once none
// is left.
bool group_collected(pid_t group) { return children_collected(-group) && kill(-group, 0) != 0 && errno == ESRCH; }

}  // namespace

WebDriverSession::WebDriverSession(const std::string& binary, const std::vector<std::string>& args) {
  // What the program leaves when it ends (the web engine's helpers) comes to this process, which
  // collects it with the driver's group.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  bool started = false;
  // Each attempt picks a new port.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) started = start_driver();
  if (!started) {
    // Keeps the reason the last attempt gave, if any.
    if (error_.empty()) error_ = "WebKitWebDriver did not answer";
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
  // The session counts as ready only once the page defines window.__ORVEL__ and has finished
  // loading.
  if (!wait_for("window.__ORVEL__ && document.readyState === 'complete'")) error_ = "the page has no bridge";
}

bool WebDriverSession::start_driver() {
  port_ = free_port();
  // A new client per attempt, since the port changes.
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_read_timeout(60, 0);
  const std::string port_arg = "--port=" + std::to_string(port_);
  char* argv[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the driver lead a new group whose id is its pid, so kill(-driver_) reaches it
  // and all it starts.
  posix_spawnattr_setpgroup(&attributes, 0);
  const int spawned = posix_spawnp(&driver_, "WebKitWebDriver", nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    driver_ = -1;
    error_ = "WebKitWebDriver could not be started";
    return false;
  }
  // Another process may have taken the port since it was picked: then the driver ends (or another
  // driver answers on it), and the next attempt picks another port.
  bool gone = false;
  const bool ready = wait_until([&] {
    // WNOHANG reaps the driver if it has already exited, e.g. after failing to bind.
    gone = waitpid(driver_, nullptr, WNOHANG) == driver_;
    return gone || listens_on(driver_, port_);
  });
  // Listening is not enough: /status must answer 200 before a session is requested.
  if (ready && !gone && wait_until([&] {
        auto r = client_->Get("/status");
        return r && r->status == 200;
      }))
    return true;
  // A driver that is gone was already reaped by the waitpid in the poll.
  if (!gone) {
    kill(-driver_, SIGTERM);
    waitpid(driver_, nullptr, 0);
  }
  driver_ = -1;
  return false;
}

bool WebDriverSession::end() {
  if (session_.empty()) return false;
  // Looked up before the Delete, while the program is still the driver's child and can be found.
  const pid_t program = program_pid();
  client_->Delete(session_);
  session_.clear();
  // With no program found there is nothing to await.
  return program <= 0 || wait_until([&] { return process_ended(program); });
}

WebDriverSession::~WebDriverSession() {
  if (!session_.empty()) end();
  if (driver_ <= 0) return;
  kill(-driver_, SIGTERM);
  // SIGTERM first; SIGKILL only if the group has not ended within the patience of wait_until.
  if (!wait_until([&] { return group_collected(driver_); })) {
    kill(-driver_, SIGKILL);
    wait_until([&] { return group_collected(driver_); });
  }
}

nlohmann::json WebDriverSession::post(const std::string& path, const nlohmann::json& body) {
  return parsed(client_->Post(path, body.dump(), "application/json"));
}

nlohmann::json WebDriverSession::get(const std::string& path) { return parsed(client_->Get(path)); }

nlohmann::json WebDriverSession::execute(const std::string& body) {
  return post(session_ + "/execute/sync", {{"script", body}, {"args", nlohmann::json::array()}})["value"];
}

nlohmann::json WebDriverSession::execute_async(const std::string& promise) {
  // WebDriver passes the async callback as the last argument; a rejection resolves as {rejected:
  // e}, so it arrives as a value, not a script error.
  const std::string script = "const done = arguments[arguments.length - 1]; (" + promise +
                             ").then(done, (e) => done({rejected: e}));";
  return post(session_ + "/execute/async", {{"script", script}, {"args", nlohmann::json::array()}})["value"];
}

bool WebDriverSession::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
  // Boolean() turns any truthy result into true; an error answer never equals true, so polling
  // goes on.
  return wait_until([&] { return execute("return Boolean(" + condition + ");") == true; }, timeout);
}

nlohmann::json WebDriverSession::element_text(const std::string& selector) {
  const nlohmann::json found = post(session_ + "/element", {{"using", "css selector"}, {"value", selector}});
  // No element: JSON null.
  if (!found["value"].contains(kElementKey)) return nullptr;
  const nlohmann::json text = get(session_ + "/element/" + found["value"][kElementKey].get<std::string>() + "/text");
  return text["value"].is_string() ? text["value"] : nlohmann::json();
}

bool WebDriverSession::click(const std::string& selector) {
  const nlohmann::json found = post(session_ + "/element", {{"using", "css selector"}, {"value", selector}});
  if (!found["value"].contains(kElementKey)) return false;
  const nlohmann::json clicked =
      post(session_ + "/element/" + found["value"][kElementKey].get<std::string>() + "/click", nlohmann::json::object());
  // A successful click answers with a null value.
  return clicked.contains("value") && clicked["value"].is_null();
}

nlohmann::json WebDriverSession::title() { return get(session_ + "/title")["value"]; }

pid_t WebDriverSession::program_pid() const {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    // Only numeric /proc entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The first process found whose parent is the driver; -1 when none is.
    if (parent_of(entry.path() / "stat") == driver_) return std::stoi(name);
  }
  return -1;
}

}  // namespace orvel::test
