// The main loop interface that a connection's context uses: libpulse's own main loop for file
// descriptors and timers, with the deferred work run by us.
//
// libpulse's main loop wakes its own poll through a pipe whenever deferred work is enabled, even
// from the thread that runs it. A capture stream enables some for every fragment it hands back
// (the release of the server's memory block), which costs two system calls per fragment and
// stream. A connection is used from one thread only, so the deferred work is run at the top of
// each iteration instead, and nothing needs waking. That thread is the one that made the
// interface; a call from any other ends the process, as the events have no lock.
#pragma once

#include <pulse/mainloop-api.h>
#include <pulse/mainloop.h>

#include <memory>
#include <thread>
#include <vector>

namespace orvel::audio::backend {

class DeferringMainloopApi {
 public:
  explicit DeferringMainloopApi(pa_mainloop* mainloop);
  // Gives every deferred event still held to its destroy callback, as freeing a main loop does.
  ~DeferringMainloopApi();
  DeferringMainloopApi(const DeferringMainloopApi&) = delete;
  DeferringMainloopApi& operator=(const DeferringMainloopApi&) = delete;

  pa_mainloop_api* api() { return &api_; }

  // Runs each enabled deferred event once, then releases the freed ones; true when some are
  // still enabled, so the next wait must not block.
  bool run_deferred();

  struct Event;

 private:
  void release_freed();

  void check_thread() const;

  pa_mainloop_api api_;
  pa_mainloop_api* real_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::vector<std::unique_ptr<Event>> events_;
};

}  // namespace orvel::audio::backend
