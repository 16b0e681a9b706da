#include "audio/backend/process_id_cache.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Zero until cached. Only this process writes it: a vfork-style child, which shares the memory
// until it execs, finds it already filled and never stores its own id here.
std::atomic<pid_t> cached_pid{0};

pid_t kernel_pid() { return static_cast<pid_t>(::syscall(SYS_getpid)); }

void refresh_cached_pid() { cached_pid.store(kernel_pid(), std::memory_order_relaxed); }

}  // namespace

// Replaces the C library's getpid for the whole process (the executable's definition comes first
// in symbol lookup; the link exports it, see this folder's CMakeLists.txt).
extern "C" pid_t getpid() noexcept {
  const pid_t pid = cached_pid.load(std::memory_order_relaxed);
  return pid != 0 ? pid : kernel_pid();
}

namespace orvel::audio::backend {

void cache_process_id() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The fork handler first: a fork on another thread in between must not leave a child with
    // its parent's id.
    ::pthread_atfork(nullptr, nullptr, refresh_cached_pid);
    refresh_cached_pid();
  });
}

}  // namespace orvel::audio::backend
