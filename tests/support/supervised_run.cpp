#include "support/supervised_run.h"

#include "support/child_processes.h"
#include "support/wait.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvel::test {

int run_supervised(const std::function<int()>& run) {
  // Set before the fork, so that nothing the run leaves goes elsewhere; a child does not inherit it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("test run: fork");
    return 1;
  }
  if (child == 0) {
    // A run whose watcher is killed (ctest's timeout kills only the process it started) ends with
    // it, as the test process itself would have, instead of running on unseen.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) std::_Exit(1);
    // exit(), not a return: the caller's locals, the home among them, stay this process's to end.
    std::exit(run());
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

}  // namespace orvel::test
