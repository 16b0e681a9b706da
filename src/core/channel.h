// Channels between threads.
//   channel<T>()     unbounded, many senders (copy a Sender), one receiver; closed for the
//                    receiver once every sender is gone and the queue is empty.
//   bounded<T>(n)    the same with at most n queued messages; send() waits for room.
//   oneshot<T>()     one message, one sender, one receiver.
//   Select           waits until one of several receivers has a message or is closed.
// A send to a channel whose receiver is gone fails and gives the message back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::core {

template <class T>
struct SendError {
  T value;  // the message that could not be delivered

  std::string to_string() const { return "sending on a closed channel"; }
  std::string debug() const { return "SendError(..)"; }
};

template <class T>
struct TrySendError {
  enum class Kind { Full, Disconnected } kind;
  T value;

  std::string to_string() const {
    return kind == Kind::Full ? "sending on a full channel" : "sending on a closed channel";
  }
};

struct RecvError {
  std::string to_string() const { return "receiving on a closed channel"; }
};

enum class TryRecvError { Empty, Disconnected };
enum class RecvTimeoutError { Timeout, Disconnected };

std::string to_string(TryRecvError error);      // "receiving on an empty channel" / closed
std::string to_string(RecvTimeoutError error);  // "timed out waiting on channel" / closed

namespace detail {

// One waiting Select; rung by any of the channels it watches. A bare futex word rather than a
// condition variable: a woken Select then goes on without a second system call to hand a mutex
// back, which matters to the recording's mixer, woken by every captured fragment.
class SelectWaiter {
 public:
  void ring();
  // Until rung or `deadline` (none = no limit); true when it was rung. Rings before the wait
  // count, and a ring is consumed by the wait that sees it.
  bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  enum : std::uint32_t { kIdle, kSleeping, kRung };
  std::atomic<std::uint32_t> state_{kIdle};
};

// The non-generic half of a channel: counts, wake-ups and Select registrations.
class ChannelState {
 public:
  virtual ~ChannelState() = default;

  // Registers a waiter; true when the channel is ready already (then nothing is registered).
  bool watch(const std::shared_ptr<SelectWaiter>& waiter);
  void unwatch(const SelectWaiter* waiter);
  bool ready();

  void add_sender();
  void drop_sender();

 protected:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}
  virtual bool has_items_locked() const = 0;
  virtual bool is_full_locked() const = 0;
  // After a message was queued or the last sender left: the Selects to ring are taken out under
  // the lock and rung once it is released, since a woken receiver's first step is to take that
  // lock again. A rung Select watches again if it waits again.
  using Waiters = std::vector<std::shared_ptr<SelectWaiter>>;
  Waiters take_waiters_locked() { return std::exchange(waiters_, {}); }
  void wake_receiver(const Waiters& waiters);
  bool disconnected_locked() const { return senders_ == 0; }

  std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::size_t capacity_;  // 0 = unbounded
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  std::vector<std::shared_ptr<SelectWaiter>> waiters_;
};

template <class T>
class Queue final : public ChannelState {
 public:
  explicit Queue(std::size_t capacity) : ChannelState(capacity) {}

  std::expected<void, SendError<T>> send(T value) {
    std::unique_lock lock(mutex_);
    writable_.wait(lock, [&] { return !receiver_alive_ || !is_full_locked(); });
    if (!receiver_alive_) return std::unexpected(SendError<T>{std::move(value)});
    items_.push_back(std::move(value));
    const Waiters waiters = take_waiters_locked();
    lock.unlock();
    wake_receiver(waiters);
    return {};
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    std::unique_lock lock(mutex_);
    using Kind = typename TrySendError<T>::Kind;
    if (!receiver_alive_) return std::unexpected(TrySendError<T>{Kind::Disconnected, std::move(value)});
    if (is_full_locked()) return std::unexpected(TrySendError<T>{Kind::Full, std::move(value)});
    items_.push_back(std::move(value));
    const Waiters waiters = take_waiters_locked();
    lock.unlock();
    wake_receiver(waiters);
    return {};
  }

  // Waits until `deadline` (none = forever). Empty result: timed out or disconnected.
  std::expected<T, RecvTimeoutError> recv_until(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !items_.empty() || disconnected_locked(); };
    if (deadline) {
      if (!readable_.wait_until(lock, *deadline, ready))
        return std::unexpected(RecvTimeoutError::Timeout);
    } else {
      readable_.wait(lock, ready);
    }
    return take_locked();
  }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (items_.empty())
      return std::unexpected(disconnected_locked() ? TryRecvError::Disconnected : TryRecvError::Empty);
    return take_locked().value();
  }

  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      dropped.swap(items_);
    }
    writable_.notify_all();
    // `dropped` is destroyed here, outside the lock: a message's destructor may use channels.
  }

 private:
  bool has_items_locked() const override { return !items_.empty(); }
  bool is_full_locked() const override { return capacity_ != 0 && items_.size() >= capacity_; }

  std::expected<T, RecvTimeoutError> take_locked() {
    if (items_.empty()) return std::unexpected(RecvTimeoutError::Disconnected);
    T value = std::move(items_.front());
    items_.pop_front();
    if (capacity_ != 0) writable_.notify_one();
    return value;
  }

  std::deque<T> items_;
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class Sender;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel();
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;  // no channel: every send fails
  Sender(const Sender& other) : queue_(other.queue_) {
    if (queue_) queue_->add_sender();
  }
  Sender(Sender&& other) noexcept : queue_(std::move(other.queue_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~Sender() {
    if (queue_) queue_->drop_sender();
  }

  // Queues the message (waiting for room on a bounded channel); gives it back when the
  // receiver is gone.
  std::expected<void, SendError<T>> send(T value) const {
    if (!queue_) return std::unexpected(SendError<T>{std::move(value)});
    return queue_->send(std::move(value));
  }

  // Never waits: a full bounded channel gives the message back as Full.
  std::expected<void, TrySendError<T>> try_send(T value) const {
    if (!queue_)
      return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Disconnected, std::move(value)});
    return queue_->try_send(std::move(value));
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::Queue<T>> queue_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // no channel: closed
  Receiver(Receiver&& other) noexcept : queue_(std::move(other.queue_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (queue_) queue_->drop_receiver();
  }

  // Waits for a message; fails once the channel is empty and every sender is gone.
  std::expected<T, RecvError> recv() const {
    if (!queue_) return std::unexpected(RecvError{});
    auto value = queue_->recv_until(std::nullopt);
    if (!value) return std::unexpected(RecvError{});
    return std::move(*value);
  }

  std::expected<T, TryRecvError> try_recv() const {
    if (!queue_) return std::unexpected(TryRecvError::Disconnected);
    return queue_->try_recv();
  }

  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    if (!queue_) return std::unexpected(RecvTimeoutError::Disconnected);
    return queue_->recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // For Select.
  std::shared_ptr<detail::ChannelState> state() const { return queue_; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>();
  friend std::pair<Sender<T>, Receiver<T>> bounded<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Queue<T>> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::Queue<T>> queue_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto queue = std::make_shared<detail::Queue<T>>(0);
  return {Sender<T>(queue), Receiver<T>(queue)};
}

// `capacity` must be at least 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto queue = std::make_shared<detail::Queue<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(queue), Receiver<T>(queue)};
}

// One message. The receiver sees the channel closed when the sender is dropped unused.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;

  std::expected<void, SendError<T>> send(T value) && {
    Sender<T> sender = std::move(inner_);
    return sender.send(std::move(value));
  }

 private:
  Sender<T> inner_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> inner) : inner_(std::move(inner)) {}

  std::expected<T, RecvError> recv() const { return inner_.recv(); }
  std::expected<T, TryRecvError> try_recv() const { return inner_.try_recv(); }
  template <class Rep, class Period>
  std::expected<T, RecvTimeoutError> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    return inner_.recv_timeout(timeout);
  }
  std::shared_ptr<detail::ChannelState> state() const { return inner_.state(); }

 private:
  Receiver<T> inner_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [sender, receiver] = bounded<T>(1);
  return {OneshotSender<T>(std::move(sender)), OneshotReceiver<T>(std::move(receiver))};
}

// Waits over several receivers without consuming anything.
//   core::Select select;
//   select.add(control);  // index 0
//   for (auto& s : streams) select.add(s.waker);
//   std::optional<std::size_t> ready = select.ready_timeout(100ms);
class Select {
 public:
  template <class R>
  std::size_t add(const R& receiver) {
    states_.push_back(receiver.state());
    return states_.size() - 1;
  }

  // The index of the first receiver (in the order added) that has a message or is closed,
  // checked at once and then whenever one is rung; none after `timeout`.
  std::optional<std::size_t> ready_timeout(std::chrono::nanoseconds timeout) const;
  std::size_t ready() const;

 private:
  std::optional<std::size_t> first_ready() const;
  std::optional<std::size_t> wait(std::optional<std::chrono::steady_clock::time_point> deadline) const;
  std::vector<std::shared_ptr<detail::ChannelState>> states_;
};

}  // namespace orvel::core
