/*
 * Connects each upload to the cancel_upload command. A CancelSender and a CancelReceiver share one
 * mutex-guarded state holding a stop_source and an alive flag. UploadRegistration creates the
 * pair, files the sender in the process-wide ActiveUploads map under the file name, and removes
 * that entry at most once. The registry's cancel requests the stop, which the upload sees through
 * its stop token.
 */
#include "library/upload_cancel.h"

#include <fmt/format.h>

namespace orvel::library {

// A moved-from receiver has no state, so only the last holder closes the signal. The lock makes a
// concurrent cancel either request the stop first or find the signal closed.
CancelReceiver::~CancelReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

std::expected<void, std::string> CancelSender::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return std::unexpected("channel closed");
  state_->stop.request_stop();
  return {};
}

std::pair<CancelSender, CancelReceiver> cancel_signal() {
  auto state = std::make_shared<detail::CancelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

void ActiveUploads::insert(const std::string& filename, CancelSender sender) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(filename, std::move(sender));
}

void ActiveUploads::remove(const std::string& filename) {
  std::lock_guard lock(mutex_);
  entries_.erase(filename);
}

// No insert or cancel can slip in between the removal and `then`.
void ActiveUploads::remove_then(const std::string& filename, const std::function<void()>& then) {
  std::lock_guard lock(mutex_);
  entries_.erase(filename);
  then();
}

std::expected<void, std::string> ActiveUploads::cancel(const std::string& filename) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(filename);
  if (it == entries_.end()) return std::unexpected(fmt::format("No active upload for '{}'", filename));
  if (auto sent = it->second.cancel(); !sent)
    return std::unexpected(fmt::format("Failed to send cancel signal: {}", sent.error()));
  return {};
}

ActiveUploads& active_uploads() {
  static ActiveUploads registry;
  return registry;
}

UploadRegistration::UploadRegistration(std::string filename) : UploadRegistration(std::move(filename), cancel_signal()) {}

// stop_ is taken from the receiver here, so cancelled() keeps working after take_receiver hands
// the receiver away.
UploadRegistration::UploadRegistration(std::string filename, std::pair<CancelSender, CancelReceiver> signal)
    : filename_(std::move(filename)), receiver_(std::move(signal.second)), stop_(receiver_.stop_token()) {
  active_uploads().insert(filename_, std::move(signal.first));
}

// The source gives up registered_, so its destructor will not remove the entry the moved-to object
// now owns.
UploadRegistration::UploadRegistration(UploadRegistration&& other) noexcept
    : filename_(std::move(other.filename_)),
      receiver_(std::move(other.receiver_)),
      stop_(std::move(other.stop_)),
      registered_(std::exchange(other.registered_, false)) {}

// std::exchange makes a second call, including the destructor's, do nothing.
void UploadRegistration::remove() {
  if (std::exchange(registered_, false)) active_uploads().remove(filename_);
}

void UploadRegistration::remove_then(const std::function<void()>& then) {
  if (std::exchange(registered_, false)) active_uploads().remove_then(filename_, then);
}

}  // namespace orvel::library
