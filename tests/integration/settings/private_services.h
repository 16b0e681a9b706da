// Services a test starts for itself and stops when it ends: a D-Bus daemon, a python-dbusmock
// stand-in on it, an X server. Nothing is shared with other tests running at the same time.
#pragma once

#include "support/wait.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

namespace orvel::settings::test {

using orvel::test::kPatience;
using orvel::test::wait_until;

// A child process; its standard output is readable line by line when asked for.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
               bool capture_output = false) {
    // Everything the child needs is built before the fork: only exec-safe calls follow it.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      if (!env.contains(std::string(text.substr(0, text.find('='))))) environment.emplace_back(text);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    if (capture_output && pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The service ends with the test, also when the test is killed.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (capture_output) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
      }
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    if (capture_output) {
      close(out[1]);
      out_ = out[0];
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) != 0; })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

  // The next line of output, or none when nothing came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kPatience) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline std::string dbusmock_python() {
  const char* python = std::getenv("ORVEL_TEST_PYTHON");
  return python && *python ? python : "/usr/bin/python3";
}

// A message bus of our own, with a connection the test uses to look at it.
class PrivateBus {
 public:
  PrivateBus() : daemon_({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, true) {
    auto address = daemon_.read_line();
    if (!address) throw std::runtime_error("dbus-daemon gave no address");
    address_ = *address;
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) throw std::runtime_error(error->message);
  }
  ~PrivateBus() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  const std::string& address() const { return address_; }

  bool has_owner(const char* name) const {
    GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           g_variant_new("(s)", name));
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // The reply, or nullptr on an error.
  GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                 GVariant* arguments) const {
    return g_dbus_connection_call_sync(connection_, name, path, interface, method, arguments, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

 private:
  ChildProcess daemon_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
};

// python3 -m dbusmock on `bus`, as the system bus (`system`) or the session bus.
inline std::unique_ptr<ChildProcess> start_dbusmock(const PrivateBus& bus, bool system, const char* name,
                                                    std::vector<std::string> arguments) {
  std::vector<std::string> argv = {dbusmock_python(), "-m", "dbusmock"};
  if (system) argv.push_back("--system");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto mock = std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::string>{{system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS",
                                                bus.address()}});
  if (!wait_until([&] { return bus.has_owner(name); })) throw std::runtime_error("dbusmock did not start");
  return mock;
}

}  // namespace orvel::settings::test
