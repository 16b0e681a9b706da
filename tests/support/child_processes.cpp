#include "support/child_processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace orvel::test {

bool process_ended(pid_t pid) {
  // Read with plain calls: a process reaped between the open and the read fails the read with
  // ESRCH, which a stream would throw from.
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buffer[512];
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (got <= 0) return true;
  const std::string text(buffer, static_cast<std::size_t>(got));
  const auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

std::vector<pid_t> running_children() {
  // A child belongs to the thread that started it, and an adopted one to whichever thread the
  // kernel picked: every thread's list is read.
  std::vector<pid_t> running;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream list(task.path() / "children");
    pid_t pid = 0;
    while (list >> pid)
      if (!process_ended(pid)) running.push_back(pid);
  }
  return running;
}

bool children_collected(pid_t which) {
  for (;;) {
    const pid_t reaped = waitpid(which, nullptr, WNOHANG);
    if (reaped > 0) continue;
    return reaped < 0 && errno == ECHILD;
  }
}

std::string describe_process(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string command;
  std::getline(comm, command);
  std::ostringstream text;
  text << pid << " (" << (command.empty() ? "gone" : command) << ")";
  return text.str();
}

ExecEnvironment::ExecEnvironment(std::string_view name, const std::string& value) {
  const std::string prefix = std::string(name) + "=";
  entries_.push_back(prefix + value);
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with(prefix)) entries_.emplace_back(*entry);
  }
  for (auto& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace orvel::test
