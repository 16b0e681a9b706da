#include "library/upload_cancel.h"

#include <fmt/format.h>

namespace orvel::library {

CancelReceiver::~CancelReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->waker = nullptr;
}

bool CancelReceiver::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void CancelReceiver::set_waker(std::function<void()> waker) {
  std::lock_guard lock(state_->mutex);
  state_->waker = std::move(waker);
}

std::expected<void, std::string> CancelSender::cancel() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return std::unexpected("channel closed");
  state_->cancelled = true;
  if (state_->waker) state_->waker();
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

}  // namespace orvel::library
