#include "core/channel.h"

#include "core/panic.h"

#include <algorithm>

namespace orvel::core {

std::string to_string(TryRecvError error) {
  return error == TryRecvError::Empty ? "receiving on an empty channel"
                                      : "receiving on a closed channel";
}

std::string to_string(RecvTimeoutError error) {
  return error == RecvTimeoutError::Timeout ? "timed out waiting on channel"
                                            : "receiving on a closed channel";
}

namespace detail {

void SelectWaiter::ring() {
  {
    std::lock_guard lock(mutex);
    fired = true;
  }
  rung.notify_one();
}

bool ChannelState::watch(const std::shared_ptr<SelectWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (has_items_locked() || disconnected_locked()) return true;
  waiters_.push_back(waiter);
  return false;
}

void ChannelState::unwatch(const SelectWaiter* waiter) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiters_, [&](const auto& w) { return w.get() == waiter; });
}

bool ChannelState::ready() {
  std::lock_guard lock(mutex_);
  return has_items_locked() || disconnected_locked();
}

void ChannelState::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void ChannelState::drop_sender() {
  std::unique_lock lock(mutex_);
  if (--senders_ != 0) return;
  const Waiters waiters = take_waiters_locked();
  lock.unlock();
  wake_receiver(waiters);
}

void ChannelState::wake_receiver(const Waiters& waiters) {
  for (const auto& waiter : waiters) waiter->ring();
  readable_.notify_one();
}

}  // namespace detail

std::optional<std::size_t> Select::first_ready() const {
  for (std::size_t i = 0; i < states_.size(); ++i) {
    if (!states_[i] || states_[i]->ready()) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Select::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  if (auto index = first_ready()) return index;
  auto waiter = std::make_shared<detail::SelectWaiter>();
  for (;;) {
    bool rung_at_once = false;
    std::size_t watched = 0;
    for (; watched < states_.size(); ++watched) {
      if (states_[watched]->watch(waiter)) {
        rung_at_once = true;
        break;
      }
    }
    bool fired = rung_at_once;
    if (!fired) {
      std::unique_lock lock(waiter->mutex);
      auto is_fired = [&] { return waiter->fired; };
      if (deadline) fired = waiter->rung.wait_until(lock, *deadline, is_fired);
      else waiter->rung.wait(lock, is_fired), fired = true;
      waiter->fired = false;
    }
    for (std::size_t i = 0; i < watched; ++i) states_[i]->unwatch(waiter.get());
    if (auto index = first_ready()) return index;
    if (!fired || (deadline && std::chrono::steady_clock::now() >= *deadline)) return std::nullopt;
  }
}

std::optional<std::size_t> Select::ready_timeout(std::chrono::nanoseconds timeout) const {
  return wait(std::chrono::steady_clock::now() + timeout);
}

std::size_t Select::ready() const {
  if (states_.empty()) panic("Select::ready with no receivers would wait forever");
  return *wait(std::nullopt);
}

}  // namespace orvel::core
