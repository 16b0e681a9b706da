#include "support/child_processes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

bool children_collected(pid_t which) {
  for (;;) {
    const pid_t reaped = waitpid(which, nullptr, WNOHANG);
    if (reaped > 0) continue;
    return reaped < 0 && errno == ECHILD;
  }
}

}  // namespace orvel::test
