// The recording commands' lane, one per application: its commands run one at a time, in the order
// they came, each on the blocking pool. They wait on devices and threads, which the window's thread
// must never do, and a stop sent while a start runs must find the recording that start made.
// At the exit the lane closes: what it holds still runs, nothing new comes in. A window brought
// back during the exit opens it again.
#pragma once

#include "shell/app.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::app {

class RecordingLane : public std::enable_shared_from_this<RecordingLane> {
 public:
  // Queues `run` behind the commands already held. A closed lane runs `refuse` instead, on the
  // calling thread.
  void post(shell::App& app, std::string_view command, std::function<void()> run, const std::function<void()>& refuse);

  // Whether a command of that name is waiting or running.
  bool holds(std::string_view command) const;
  // The commands running and waiting, in order.
  std::vector<std::string> held() const;

  // Takes no more commands and waits up to `bound` for those it holds; false when some still run.
  bool close_and_wait(std::chrono::milliseconds bound);
  // Takes commands again.
  void reopen();

 private:
  void run_waiting();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::pair<std::string, std::function<void()>>> waiting_;
  std::string running_;  // the command running now; empty when the lane is idle
  bool draining_ = false;  // a thread of the pool works through `waiting_`
  bool closed_ = false;
};

// The application's lane (made on first use). It holds nothing of the pool's own, since the
// managed states outlive the pool.
RecordingLane& recording_lane(shell::App& app);

}  // namespace orvel::app
