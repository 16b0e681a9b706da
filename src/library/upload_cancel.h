// Cancelling uploads: one cancel signal per upload (a single flag, false until cancel_upload sets
// it), and the process-wide registry of running uploads by file name through which
// cancel_upload reaches it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace orvel::library {

namespace detail {
struct CancelState {
  std::mutex mutex;
  bool cancelled = false;
  bool receiver_alive = true;
  std::function<void()> waker;
};
}  // namespace detail

// Held by the upload. Dropping it closes the signal: a later send fails.
class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  ~CancelReceiver();
  CancelReceiver(CancelReceiver&&) = default;
  CancelReceiver& operator=(CancelReceiver&&) = delete;

  bool cancelled() const;
  // Called (on the cancelling thread) when the signal is set, so a wait can end at once. Cleared
  // with an empty function before what it wakes goes away.
  void set_waker(std::function<void()> waker);

 private:
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSender {
 public:
  explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  // Fails with "channel closed" once the receiver is gone.
  std::expected<void, std::string> cancel() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelSender, CancelReceiver> cancel_signal();

// The running uploads, file name (exactly as the page passed it) → cancel signal. Every holder
// of the lock only looks up, inserts or removes (and, on a forced sign-out, emits one event).
class ActiveUploads {
 public:
  // Replaces an entry of the same name.
  void insert(const std::string& filename, CancelSender sender);
  void remove(const std::string& filename);
  // cancel_upload: "No active upload for '{}'", or "Failed to send cancel signal: channel closed".
  std::expected<void, std::string> cancel(const std::string& filename);
  // Removes the entry and runs `then` under the same lock.
  void remove_then(const std::string& filename, const std::function<void()>& then);

 private:
  std::mutex mutex_;
  std::map<std::string, CancelSender> entries_;
};

// The process's registry, made on first use.
ActiveUploads& active_uploads();

}  // namespace orvel::library
