/*
 * A one-at-a-time queue of named commands. post adds a command to the back and, when no drain is
 * under way, starts one on the blocking pool. That drain takes and runs entries until the deque is
 * empty. One mutex guards the queue, the running name and both flags, and a condition variable
 * lets close_and_wait block until a drain ends.
 */
#include "app/recording_lane.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <utility>

namespace orvel::app {

void RecordingLane::post(shell::App& app, std::string_view command, std::function<void()> run,
                         const std::function<void()>& refuse) {
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = closed_;
    if (!closed) {
      waiting_.emplace_back(std::string(command), std::move(run));
      // Only a post into an idle lane starts a drain; later ones just queue, so at most one pool
      // thread runs commands.
      if (std::exchange(draining_, true)) return;  // the draining thread will come to it
    }
  }
  // refuse runs after the lock is released. The posted drain holds a shared pointer, keeping the
  // lane alive while it runs.
  if (closed) refuse();
  else asio::post(app.blocking_pool(), [lane = shared_from_this()] { lane->run_waiting(); });
}

bool RecordingLane::holds(std::string_view command) const {
  std::lock_guard lock(mutex_);
  return running_ == command ||
         std::ranges::any_of(waiting_, [&](const auto& entry) { return entry.first == command; });
}

std::vector<std::string> RecordingLane::held() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> commands;
  if (!running_.empty()) commands.push_back(running_);
  for (const auto& entry : waiting_) commands.push_back(entry.first);
  return commands;
}

bool RecordingLane::close_and_wait(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // Waits for draining_ to go false; an idle lane returns true at once, and commands posted later
  // are refused.
  return idle_.wait_for(lock, bound, [this] { return !draining_; });
}

void RecordingLane::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

void RecordingLane::run_waiting() {
  for (;;) {
    std::function<void()> run;
    {
      std::lock_guard lock(mutex_);
      // Cleared on each turn, so a finished command no longer shows in holds or held.
      running_.clear();
      if (waiting_.empty()) {
        // Cleared under the same lock that saw the queue empty, so the next post starts a fresh
        // drain instead of being stranded.
        draining_ = false;
        idle_.notify_all();
        return;
      }
      running_ = std::move(waiting_.front().first);
      run = std::move(waiting_.front().second);
      waiting_.pop_front();
    }
    // Runs outside the lock, so posts and queries carry on while a command runs.
    run();
  }
}

RecordingLane& recording_lane(shell::App& app) { return app.managed_or_new<RecordingLane>(); }

}  // namespace orvel::app
