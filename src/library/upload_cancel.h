// Cancelling uploads: one cancel signal per upload (a stop that cancel_upload requests), and the
// process-wide registry of running uploads by file name through which cancel_upload reaches it.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

namespace orvel::library {

namespace detail {
struct CancelState {
  std::mutex mutex;
  bool receiver_alive = true;
  std::stop_source stop;
};
}  // namespace detail

// Held by the upload. Dropping it closes the signal: a later send fails.
class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  ~CancelReceiver();
  CancelReceiver(CancelReceiver&&) = default;
  CancelReceiver& operator=(CancelReceiver&&) = delete;

  bool cancelled() const { return state_->stop.stop_requested(); }
  // Requested when the signal is sent: a wait bound to it (HttpMulti::wake_on) ends at once.
  std::stop_token stop_token() const { return state_->stop.get_token(); }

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

// One upload's entry in the registry, made as its call arrives so that a Cancel sent right after
// finds it, and removed once, on every way out.
class UploadRegistration {
 public:
  explicit UploadRegistration(std::string filename);
  ~UploadRegistration() { remove(); }
  UploadRegistration(UploadRegistration&& other) noexcept;
  UploadRegistration& operator=(UploadRegistration&&) = delete;

  const std::string& filename() const { return filename_; }
  bool cancelled() const { return stop_.stop_requested(); }
  const std::stop_token& stop_token() const { return stop_; }
  // Handed whole to the block upload, which drops it when it ends.
  CancelReceiver take_receiver() { return std::move(receiver_); }

  void remove();
  // Removes the entry and runs `then` under the registry's lock.
  void remove_then(const std::function<void()>& then);

 private:
  UploadRegistration(std::string filename, std::pair<CancelSender, CancelReceiver> signal);

  std::string filename_;
  CancelReceiver receiver_;
  std::stop_token stop_;
  bool registered_ = true;
};

}  // namespace orvel::library
