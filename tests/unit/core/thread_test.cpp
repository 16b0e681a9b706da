/*
 * Exercises thread spawning, panic reporting and lock poisoning together. spawn_thread runs a
 * body, and join returns its value, or an error if a panic or any exception escaped. The
 * process-wide panic hook sees each panic once, with its message, thread name and location.
 * RecordedPanics swaps in a recording hook for one test and restores the previous hook, so it must
 * be created before the thread it watches is spawned. run_main turns a main-thread panic into exit
 * code 101, and Mutex is poisoned when a panic unwinds through a held guard.
 */
#include "core/mutex.h"
#include "core/panic.h"
#include "core/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <stdexcept>
#include <vector>

namespace orvel::core {
namespace {

// Installs a hook that records every panic for the test's lifetime, and restores the old one.
class RecordedPanics {
 public:
  // The hook may run on any thread that panics, so appends go through mutex_. previous_ keeps the
  // replaced hook so the destructor can put it back.
  RecordedPanics() {
    previous_ = set_panic_hook([this](const PanicInfo& info) {
      std::lock_guard lock(mutex_);
      seen_.push_back(info);
    });
  }
  ~RecordedPanics() { set_panic_hook(std::move(previous_)); }

  // Returns a copy taken under the lock, so the caller can read it while other threads may still
  // be recording.
  std::vector<PanicInfo> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<PanicInfo> seen_;
  PanicHook previous_;
};

TEST(Thread, join_gives_the_body_result) {
  EXPECT_EQ(spawn_thread([] { return 42; }).join().value(), 42);
  int touched = 0;
  EXPECT_TRUE(spawn_thread([&] { touched = 1; }).join());
  EXPECT_EQ(touched, 1);
}

TEST(Thread, a_panicked_thread_joins_as_any_after_the_hook_saw_its_text) {
  RecordedPanics panics;
  auto handle = spawn_thread("stream-worker", []() -> int { panic("ring overflowed"); });
  auto result = std::move(handle).join();
  ASSERT_FALSE(result);
  // debug() prints the payload opaquely, while message still carries the panic text.
  EXPECT_EQ(result.error().debug(), "Any { .. }");
  EXPECT_EQ(result.error().message, "ring overflowed");

  auto seen = panics.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, "ring overflowed");
  EXPECT_EQ(seen[0].thread, "stream-worker");
  ASSERT_TRUE(seen[0].location);
  EXPECT_NE(seen[0].location->file.find("thread_test.cpp"), std::string::npos);
  // rfind at position 0 is a prefix test. The rendered text starts with "panicked at ", then gives
  // the location, a colon, a newline and the message.
  EXPECT_EQ(seen[0].to_string().rfind("panicked at ", 0), 0u);
  EXPECT_NE(seen[0].to_string().find(":\nring overflowed"), std::string::npos);
}

TEST(Thread, any_escaping_exception_is_a_panic) {
  RecordedPanics panics;
  auto standard = spawn_thread([] { throw std::runtime_error("vector too long"); }).join();
  auto foreign = spawn_thread([] { throw 5; }).join();
  ASSERT_FALSE(standard);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(standard.error().debug(), "Any { .. }");
  EXPECT_EQ(foreign.error().debug(), "Any { .. }");

  auto seen = panics.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, "vector too long");
  // A thread spawned without a name reports "<unnamed>". A thrown non-exception value has no
  // message, so to_string has no text after the location, and with no location known that location
  // is "<unknown>".
  EXPECT_EQ(seen[0].thread, "<unnamed>");
  EXPECT_EQ(seen[1].message, std::nullopt);
  EXPECT_EQ(seen[1].to_string(), "panicked at <unknown>") << "no text, location only";
}

// The hook fires when panic() is called, not when the thread ends. So catching the Panic inside
// the body still leaves exactly one record, and join succeeds with the body's value.
TEST(Thread, a_panic_caught_before_the_thread_edge_still_reaches_the_hook_once) {
  RecordedPanics panics;
  auto result = spawn_thread([] {
    try {
      panic("handled below");
    } catch (const Panic&) {
      return 1;
    }
  }).join();
  EXPECT_EQ(result.value(), 1);
  EXPECT_EQ(panics.seen().size(), 1u);
}

TEST(PanicHook, set_returns_the_previous_hook_so_hooks_can_chain) {
  std::vector<std::string> order;
  // Each set returns the hook it replaced, so `first` holds the hook that pushes "first". The
  // chain wraps that one, and the hook pushing "second" is never called again.
  PanicHook outer = set_panic_hook([&](const PanicInfo&) { order.push_back("first"); });
  PanicHook first = set_panic_hook([&](const PanicInfo&) { order.push_back("second"); });
  PanicHook second = set_panic_hook(nullptr);  // default again
  // Chain: a new hook that runs its own work, then the one it replaced.
  set_panic_hook([&, previous = first](const PanicInfo& info) {
    order.push_back("crash report");
    previous(info);
  });
  (void)spawn_thread([] { panic("x"); }).join();
  // Restores the hook that was installed before this test.
  set_panic_hook(std::move(outer));
  EXPECT_EQ(order, (std::vector<std::string>{"crash report", "first"}));
}

// EXPECT_DEATH runs the block in a child process. A panic raised inside the hook aborts with this
// text instead of calling the hook again.
TEST(PanicHook, a_hook_that_panics_aborts_instead_of_recursing) {
  EXPECT_DEATH(
      {
        set_panic_hook([](const PanicInfo&) { panic("inside the hook"); });
        panic("first");
      },
      "thread panicked while processing panic");
}

TEST(Thread, custom_stack_size_and_name_reach_the_thread) {
  // 8388608 bytes is 8 MiB. The body reads the size and the name back through pthreads.
  constexpr std::size_t k8MiB = 8388608;
  auto handle = spawn_thread_with(ThreadOptions{"generated-context", k8MiB}, [] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    // The OS keeps a thread name in 16 bytes including the terminator, so it sees
    // "generated-conte", while current_thread_name keeps the full text.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::pair<std::size_t, std::string>(size, std::string(name) + "|" + current_thread_name());
  });
  ASSERT_TRUE(handle) << handle.error();
  auto [size, names] = std::move(*handle).join().value();
  // The platform may round the stack size up, so only a lower bound is checked.
  EXPECT_GE(size, k8MiB);
  EXPECT_EQ(names, "generated-conte|generated-context");
}

TEST(Thread, an_impossible_stack_size_is_a_spawn_error_not_a_crash) {
  // A one-byte stack is below the pthread minimum, so spawning returns the system's error text
  // instead of starting a thread.
  auto handle = spawn_thread_with(ThreadOptions{std::nullopt, std::size_t{1}}, [] {});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "Invalid argument");
}

// EXPECT_EXIT forks, so only the child process ends. The stderr pattern shows the main thread
// named "main", a file:line:column location for panic() and "<unknown>" for a thrown exception. A
// normal return passes its value through.
TEST(RunMain, a_panic_on_the_main_thread_ends_the_process_with_101) {
  EXPECT_EXIT(run_main([]() -> int { panic("Application error: no display"); }),
              testing::ExitedWithCode(101),
              "thread 'main' panicked at .*thread_test.cpp:[0-9]+:[0-9]+:\nApplication error: no display");
  EXPECT_EXIT(run_main([]() -> int { throw std::logic_error("broken"); }), testing::ExitedWithCode(101),
              "thread 'main' panicked at <unknown>:\nbroken");
  EXPECT_EQ(run_main([] { return 3; }), 3);
}

TEST(Mutex, a_panic_inside_a_held_lock_poisons_it_for_every_later_lock) {
  RecordedPanics panics;
  // The shared_ptr lets the spawned thread and the test both own the Mutex. The guard is still
  // alive when the panic unwinds the thread, and that marks the Mutex poisoned.
  auto state = std::make_shared<Mutex<std::vector<int>>>();
  auto result = spawn_thread([state] {
    auto guard = state->lock();
    guard.value()->push_back(1);
    panic("failed while holding the state");
  }).join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(state->is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = state->lock();
    ASSERT_FALSE(again) << "poisoning is never cleared";
    EXPECT_EQ(again.error().to_string(), "poisoned lock: another task failed inside");
  }
  // unguarded reads past the poison flag and shows that the push made before the panic was kept.
  EXPECT_EQ(state->unguarded(), std::vector<int>{1});
}

// Poisoning needs a panic to unwind through a live guard. In the first block the guard is dropped
// before the panic. In the second, the lock is taken inside a destructor that runs during
// unwinding.
TEST(Mutex, a_panic_that_releases_the_guard_first_does_not_poison) {
  RecordedPanics panics;
  Mutex<int> state(0);
  try {
    {
      auto guard = state.lock();
      **guard = 5;
    }
    panic("after the lock");
  } catch (const Panic&) {
  }
  // An exception already in flight when the guard was taken does not poison it either.
  try {
    // Its destructor runs while the Panic thrown below is propagating, so the guard it takes
    // exists only within that unwinding.
    struct LockInDestructor {
      Mutex<int>* state;
      ~LockInDestructor() { (void)state->lock(); }
    } unwinding{&state};
    panic("unwinding");
  } catch (const Panic&) {
  }
  auto guard = state.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, 5);
}

}  // namespace
}  // namespace orvel::core
