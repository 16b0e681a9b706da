#include "support/supervised_run.h"

#include "support/child_processes.h"
#include "support/wait.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::test {
namespace {

// Names the supervisor's pid to the child it starts.
constexpr const char* kSupervisor = "ORVEL_TEST_SUPERVISOR";

}  // namespace

int run_supervised(const std::vector<std::string>& args) {
  // Set before the start, so that nothing the run leaves goes elsewhere; a child does not inherit it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // A new program rather than a fork: the web engine starts its allocator's scavenger thread
  // before main, and a fork taken while it holds the allocator's lock leaves the child spinning
  // on that lock at its first allocation.
  ExecEnvironment env(kSupervisor, std::to_string(getpid()));
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  pid_t child = -1;
  if (const int rc = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), env.envp()); rc != 0) {
    std::fprintf(stderr, "test run: cannot start the run: %s\n", std::strerror(rc));
    return 1;
  }

  // The run takes as long as it takes (the test's own timeout bounds it); whatever it orphans
  // meanwhile is collected as it ends.
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(-1, &status, 0);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) {
      std::perror("test run: waitpid");
      return 1;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  // Once the run has ended, what it left ends on its own: the web engine's helpers as their
  // connection closes, services it started on their parent-death signal.
  if (wait_until([] { return children_collected(); })) return code;
  std::string left;
  for (const pid_t pid : running_children()) {
    left += " " + describe_process(pid);
    kill(pid, SIGKILL);
  }
  std::fprintf(stderr, "test run: still running after the run ended, killed:%s\n", left.c_str());
  wait_until([] { return children_collected(); });
  return 1;
}

bool supervised_child() {
  const char* supervisor = std::getenv(kSupervisor);
  if (!supervisor) return false;
  const pid_t parent = static_cast<pid_t>(std::atol(supervisor));
  // What this run starts (another test binary among them) is no supervised child of its own.
  unsetenv(kSupervisor);
  // A run whose watcher is killed (ctest's timeout kills only the process it started) ends with
  // it, as the test process itself would have, instead of running on unseen.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) std::_Exit(1);
  return true;
}

}  // namespace orvel::test
