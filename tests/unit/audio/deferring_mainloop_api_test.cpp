/*
 * Tests DeferringMainloopApi, a wrapper over a real pa_mainloop's API. Deferred events made
 * through it run only when run_deferred is called, and each call runs the enabled ones, while I/O
 * events pass through to the real loop. The fixture owns the real loop and frees it in its
 * destructor, after the test body's wrapper is gone.
 */
#include "audio/backend/deferring_mainloop_api.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using orvel::audio::backend::DeferringMainloopApi;

struct Log {
  std::vector<std::string> lines;
};

struct DeferredWork : ::testing::Test {
  pa_mainloop* mainloop = pa_mainloop_new();
  ~DeferredWork() override { pa_mainloop_free(mainloop); }
};

TEST_F(DeferredWork, RunsEnabledDeferredWorkEachRoundAndReleasesWhatWasFreedOnce) {
  Log log;
  struct Task {
    Log* log;
    std::string name;
    int runs_left;
  };
  // A task frees its own event once its runs are used up, so these runs free events from inside a
  // callback.
  auto run = [](pa_mainloop_api* api, pa_defer_event* event, void* data) {
    auto* task = static_cast<Task*>(data);
    task->log->lines.push_back("run " + task->name);
    if (--task->runs_left == 0) api->defer_free(event);
  };
  auto destroyed = [](pa_mainloop_api*, pa_defer_event*, void* data) {
    auto* task = static_cast<Task*>(data);
    task->log->lines.push_back("destroy " + task->name);
  };
  // kept is disabled and never frees itself, so only the wrapper's destructor releases it.
  Task once{&log, "once", 1}, twice{&log, "twice", 2}, idle{&log, "idle", 1}, kept{&log, "kept", 100};
  {
    DeferringMainloopApi deferring(mainloop);
    pa_mainloop_api* api = deferring.api();
    for (Task* task : {&once, &twice, &idle, &kept}) {
      pa_defer_event* event = api->defer_new(api, run, task);
      api->defer_set_destroy(event, destroyed);
      // idle is disabled and freed before any round, so it never runs but still gets its destroy
      // callback.
      if (task == &idle) api->defer_enable(event, 0);
      if (task == &kept) api->defer_enable(event, 0);
      if (task == &idle) api->defer_free(event);
    }
    // Round one runs once and twice and then releases the freed events, once before idle although
    // idle was freed first; it returns true because twice is still enabled.
    EXPECT_TRUE(deferring.run_deferred());   // "twice" wants another round
    EXPECT_FALSE(deferring.run_deferred());  // only "kept" is left, and it is off
    EXPECT_FALSE(deferring.run_deferred());
  }
  // The destroy for kept comes last, when the wrapper leaves its scope.
  const std::vector<std::string> expected = {"run once",  "run twice",     "destroy once", "destroy idle",
                                             "run twice", "destroy twice", "destroy kept"};
  EXPECT_EQ(log.lines, expected);
}

// The real main loop asserts that its events are made through its own interface: file
// descriptors handed to ours must still be watched and dispatched by it.
TEST_F(DeferredWork, LeavesFileDescriptorsToTheRealMainLoop) {
  DeferringMainloopApi deferring(mainloop);
  pa_mainloop_api* api = deferring.api();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  bool readable = false;
  pa_io_event* io = api->io_new(
      api, fds[0], PA_IO_EVENT_INPUT,
      [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* data) { *static_cast<bool*>(data) = true; },
      &readable);
  ASSERT_NE(io, nullptr);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  // The pipe write is not deferred work, so run_deferred has nothing to run, and a zero-timeout
  // iteration of the real loop dispatches the read callback.
  EXPECT_FALSE(deferring.run_deferred());
  ASSERT_GE(pa_mainloop_iterate(mainloop, 0, nullptr), 0);
  EXPECT_TRUE(readable);
  api->io_free(io);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(DeferredWork, AnotherThreadTouchingTheDeferredWorkEndsTheProcess) {
  // The threadsafe style re-runs the test binary for the death statement, so the extra thread
  // starts in a fresh child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DeferringMainloopApi deferring(mainloop);
        pa_mainloop_api* api = deferring.api();
        std::thread other([api] { api->defer_new(api, [](pa_mainloop_api*, pa_defer_event*, void*) {}, nullptr); });
        other.join();
      },
      "thread other than its own");
}

}  // namespace
