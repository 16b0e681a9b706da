/*
 * Out-of-line parts of the channels: error texts, the futex wait behind Select, and each channel's
 * counting of senders and registering of Selects. A Select registers one shared waiter with each
 * of its channels and sleeps on it. It then unregisters from all of them and rescans in the order
 * they were added. A channel rings every waiter it holds when a message is queued or its last
 * sender leaves.
 */
#include "core/channel.h"

#include "core/panic.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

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

namespace {

// FUTEX_WAIT_BITSET takes an absolute deadline on the monotonic clock, unlike plain FUTEX_WAIT,
// and it needs a bitset, here one matching any waker. Returns -1 with errno set on failure.
long futex(std::atomic<std::uint32_t>& word, int op, std::uint32_t value, const timespec* deadline) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), op, value, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

void SelectWaiter::ring() {
  // A ring costs a system call only when the waiter is asleep; otherwise it stays in the word for
  // the next wait_until.
  if (state_.exchange(kRung) == kSleeping) futex(state_, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

bool SelectWaiter::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // An absolute time on the monotonic clock, which steady_clock reads. A deadline already passed
  // (even one before the clock's zero, which the kernel would refuse) is a check without sleeping.
  timespec until{};
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return state_.exchange(kIdle) == kRung;
  if (deadline) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch());
    // Example: a deadline 2.5 s after the clock's zero gives tv_sec 2 and tv_nsec 500000000.
    until.tv_sec = static_cast<time_t>(since_epoch.count() / 1'000'000'000);
    until.tv_nsec = static_cast<long>(since_epoch.count() % 1'000'000'000);
  }
  std::uint32_t expected = kIdle;
  // Fails only when a ring came first: the word is then kRung, the wait is skipped, and the
  // exchange below reports the ring.
  if (state_.compare_exchange_strong(expected, kSleeping)) {
    while (state_.load() == kSleeping) {
      // Sleeps only while the word still says sleeping; a ring in between makes it return at once.
      // Interrupted, or rung meanwhile: look again. Timed out: stop waiting.
      const long result = futex(state_, FUTEX_WAIT_BITSET_PRIVATE, kSleeping, deadline ? &until : nullptr);
      // A return of 0 means it was woken. EAGAIN means the word had already changed from sleeping
      // when the kernel looked.
      if (result == 0 || errno == EINTR || errno == EAGAIN) continue;
      if (errno == ETIMEDOUT) break;
      // The kernel refused the wait: look at the word in short sleeps instead, until the deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
    }
  }
  // Going back to idle consumes the ring, so the next wait does not see it again.
  return state_.exchange(kIdle) == kRung;
}

bool ChannelState::watch(const std::shared_ptr<SelectWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  // The check and the registration share the lock that send takes, so a message queued after this
  // check finds the waiter registered and rings it.
  if (has_items_locked() || disconnected_locked()) return true;
  waiters_.push_back(waiter);
  return false;
}

void ChannelState::unwatch(const SelectWaiter* waiter) {
  std::lock_guard lock(mutex_);
  // The channel may already have taken the waiter out when it rang, so this can find nothing to
  // erase.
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
  // The count reaching zero makes the channel disconnected, which is a ready state for receivers
  // and Selects alike.
  if (--senders_ != 0) return;
  const Waiters waiters = take_waiters_locked();
  lock.unlock();
  wake_receiver(waiters);
}

void ChannelState::wake_receiver(const Waiters& waiters) {
  for (const auto& waiter : waiters) waiter->ring();
  // notify_one is enough, since a channel has one receiver.
  readable_.notify_one();
}

}  // namespace detail

std::optional<std::size_t> Select::first_ready() const {
  for (std::size_t i = 0; i < states_.size(); ++i) {
    // A null state comes from a Receiver with no channel, which counts as closed and therefore
    // ready.
    if (!states_[i] || states_[i]->ready()) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Select::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  // This first check spares creating a waiter. It also means wait never reaches watch() with a
  // null state.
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
    // If a channel was ready when it was registered, the remaining channels are not registered and
    // the wait is skipped.
    const bool fired = rung_at_once || waiter->wait_until(deadline);
    // Only the channels actually registered are unwatched.
    for (std::size_t i = 0; i < watched; ++i) states_[i]->unwatch(waiter.get());
    if (auto index = first_ready()) return index;
    // Without a deadline only a ready receiver ends the wait.
    if (deadline && (!fired || std::chrono::steady_clock::now() >= *deadline)) return std::nullopt;
  }
}

std::optional<std::size_t> Select::ready_timeout(std::chrono::nanoseconds timeout) const {
  // The deadline is fixed once here, so registering again after a ring with nothing ready does not
  // extend the timeout.
  return wait(std::chrono::steady_clock::now() + timeout);
}

std::size_t Select::ready() const {
  // With no receivers, nothing could ever ring the waiter.
  if (states_.empty()) panic("Select::ready with no receivers would wait forever");
  if (auto index = wait(std::nullopt)) return *index;
  // wait without a deadline returns only a ready index.
  panic("Select::ready ended its wait with no receiver ready");
}

}  // namespace orvel::core
