// Threads with panic capture. Every thread of the program starts here: the body's exception
// (a panic) is handed to the panic hook and the join reports it as JoinError, whose text is
// "Any { .. }". Dropping a JoinHandle detaches the thread.
//
//   auto handle = core::spawn_thread("capture-mix", [&] { return run(); });
//   std::expected<int, core::JoinError> result = std::move(handle).join();
#pragma once

#include "core/panic.h"

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvel::core {

struct JoinError {
  std::optional<std::string> message;  // the panic text, when it had one

  std::string debug() const { return "Any { .. }"; }
};

struct ThreadOptions {
  std::optional<std::string> name;        // shown by debuggers (first 15 bytes) and panic reports
  std::optional<std::size_t> stack_size;  // bytes; default: the system's
};

namespace detail {

class ThreadBody {
 public:
  virtual ~ThreadBody() = default;
  virtual void run() = 0;
};

// A started thread; empty when moved from, joined or detached.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&& other) noexcept;
  ~NativeThread();  // detaches

  // The error is the system's text ("Resource temporarily unavailable").
  static std::expected<NativeThread, std::string> start(const ThreadOptions& options,
                                                        std::unique_ptr<ThreadBody> body);
  void join();
  bool joinable() const { return started_; }

 private:
  unsigned long id_ = 0;
  bool started_ = false;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct Packet {
  std::optional<std::expected<Stored<T>, JoinError>> result;  // read only after the join
  std::atomic<bool> finished{false};
};

template <class T, class F>
class Body final : public ThreadBody {
 public:
  Body(std::optional<std::string> name, F fn, std::shared_ptr<Packet<T>> packet)
      : name_(std::move(name)), fn_(std::move(fn)), packet_(std::move(packet)) {}

  void run() override {
    if (name_) set_current_thread_name(*name_);
    try {
      if constexpr (std::is_void_v<T>) {
        fn_();
        packet_->result.emplace(std::monostate{});
      } else {
        packet_->result.emplace(fn_());
      }
    } catch (...) {
      CaughtPanic caught = describe_exception(std::current_exception());
      if (!caught.reported) report_panic(caught.info);
      packet_->result.emplace(std::unexpected(JoinError{caught.info.message}));
    }
    packet_->finished.store(true, std::memory_order_release);
  }

 private:
  std::optional<std::string> name_;
  F fn_;
  std::shared_ptr<Packet<T>> packet_;
};

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // Waits for the thread and gives its result, or JoinError when it panicked.
  std::expected<T, JoinError> join() && {
    thread_.join();
    auto& result = *packet_->result;
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
  }

  // Whether the body has returned (the thread may still be finishing).
  bool is_finished() const { return packet_->finished.load(std::memory_order_acquire); }

 private:
  template <class F>
  friend auto spawn_thread_with(const ThreadOptions&, F&&)
      -> std::expected<JoinHandle<std::invoke_result_t<std::decay_t<F>&>>, std::string>;
  JoinHandle(detail::NativeThread thread, std::shared_ptr<detail::Packet<T>> packet)
      : thread_(std::move(thread)), packet_(std::move(packet)) {}

  detail::NativeThread thread_;
  std::shared_ptr<detail::Packet<T>> packet_;
};

// Starts `fn` on a new thread; fails with the system's text when no thread can be created.
template <class F>
auto spawn_thread_with(const ThreadOptions& options, F&& fn)
    -> std::expected<JoinHandle<std::invoke_result_t<std::decay_t<F>&>>, std::string> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  auto packet = std::make_shared<detail::Packet<T>>();
  auto body = std::make_unique<detail::Body<T, std::decay_t<F>>>(options.name, std::forward<F>(fn),
                                                                  packet);
  auto thread = detail::NativeThread::start(options, std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  return JoinHandle<T>(std::move(*thread), std::move(packet));
}

namespace detail {
template <class F>
auto spawn_or_panic(const ThreadOptions& options, F&& fn) {
  auto handle = spawn_thread_with(options, std::forward<F>(fn));
  if (!handle) panic("failed to spawn thread: " + handle.error());
  return std::move(*handle);
}
}  // namespace detail

// As spawn_thread_with, with the default stack; a thread that cannot be created is a panic
// ("failed to spawn thread: <cause>").
template <class F>
auto spawn_thread(std::string name, F&& fn) {
  ThreadOptions options;
  options.name = std::move(name);
  return detail::spawn_or_panic(options, std::forward<F>(fn));
}

template <class F>
auto spawn_thread(F&& fn) {
  return detail::spawn_or_panic(ThreadOptions{}, std::forward<F>(fn));
}

}  // namespace orvel::core
