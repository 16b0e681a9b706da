// For tests that hand a named pipe to code that must not wait on it: a pipe nobody writes to
// holds a plain open (or read) for ever, so the test would hang instead of failing.
#pragma once

#include "support/wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

namespace orvel::test {

inline bool make_named_pipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Whether `answer` arrived while nobody wrote to the pipe. When it did not, the pipe's writing end
// is opened and closed until the answer comes, so the waiting code sees an empty pipe and ends.
template <class T>
bool answered_without_a_writer(std::future<T>& answer, const std::filesystem::path& pipe) {
  const auto ready = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  if (wait_until(ready)) return true;
  wait_until([&] {
    if (const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    return ready();
  });
  return false;
}

}  // namespace orvel::test
