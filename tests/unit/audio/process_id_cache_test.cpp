#include "audio/backend/process_id_cache.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

pid_t kernel_pid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }

// A cached id that outlived a fork would make libpulse in the child believe it is still the
// parent, and hand the child the parent's connections.
TEST(ProcessIdCache, AnswersThisProcessBeforeAndAfterCachingAndInTheChildOfAFork) {
  EXPECT_EQ(getpid(), kernel_pid());
  orvel::audio::backend::cache_process_id();
  orvel::audio::backend::cache_process_id();
  EXPECT_EQ(getpid(), kernel_pid());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(getpid() == kernel_pid() && getpid() != getppid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(getpid(), kernel_pid());
}

}  // namespace
