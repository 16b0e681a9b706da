// The processes this one started, or adopted as their subreaper.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvel::test {

// Whether process `pid` has ended: gone, or waiting for its parent to collect it.
bool process_ended(pid_t pid);

// This process's children, of every thread, that have not ended.
std::vector<pid_t> running_children();

// Collects every ended child that `which` names (as waitpid's first argument does: -1 any child,
// -GROUP the children in process group GROUP); true once none of those children is left.
bool children_collected(pid_t which = -1);

// "PID (command)", for a report.
std::string describe_process(pid_t pid);

// This process's environment with `name` set to `value`, for an execve after a fork: made before
// the fork, as the child of a threaded process may allocate nothing before it starts the program.
class ExecEnvironment {
 public:
  ExecEnvironment(std::string_view name, const std::string& value);
  ExecEnvironment(const ExecEnvironment&) = delete;
  ExecEnvironment& operator=(const ExecEnvironment&) = delete;
  char* const* envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace orvel::test
