/*
 * Runs several HttpTransfers on one libcurl multi handle from a single driving thread. start
 * prepares a transfer that may reuse connections and files it under its easy handle with a fresh
 * id. run performs and polls until some finish, then removes each from the multi handle, asks it
 * for its answer and drops it. abort and the destructor remove handles the same way, and send
 * chains start and run for one request under a stop token.
 */
#include "platform/http_multi.h"

#include <algorithm>
#include <climits>

namespace orvel::platform {

std::expected<std::unique_ptr<HttpMulti>, std::string> HttpMulti::create(HttpClientOptions options) {
  // A client is built only for its checks of libcurl and the CA file, then dropped.
  auto checked = HttpClient::create(options);
  if (!checked) return std::unexpected(checked.error());
  CURLM* multi = curl_multi_init();
  if (!multi) return std::unexpected("cannot create a transfer set");
  return std::unique_ptr<HttpMulti>(new HttpMulti(multi, std::move(options)));
}

HttpMulti::~HttpMulti() {
  // Every easy handle leaves the multi handle before the multi handle is cleaned up.
  abort_all();
  curl_multi_cleanup(multi_);
}

std::expected<HttpMulti::Id, HttpError> HttpMulti::start(const HttpRequest& request) {
  auto transfer = HttpTransfer::prepare(request, options_, true);
  if (!transfer) return std::unexpected(HttpError{HttpStage::Request, std::move(transfer.error())});
  CURL* handle = (*transfer)->handle();
  if (const CURLMcode added = curl_multi_add_handle(multi_, handle); added != CURLM_OK)
    return std::unexpected(HttpError{HttpStage::Request, curl_multi_strerror(added)});
  // Ids count up from 1 and are never reused, so an abandoned id cannot match a later request.
  const Id id = next_id_++;
  transfers_.emplace(handle, std::pair(id, std::move(*transfer)));
  return id;
}

std::vector<HttpMulti::Finished> HttpMulti::run(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<Finished> finished;
  while (true) {
    int still_running = 0;
    curl_multi_perform(multi_, &still_running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = transfers_.find(message->easy_handle);
      if (it == transfers_.end()) continue;
      const CURLcode code = message->data.result;
      // Removed from the multi handle before the entry, and with it the easy handle, is destroyed.
      curl_multi_remove_handle(multi_, it->first);
      finished.push_back({it->second.first, it->second.second->finish(code)});
      transfers_.erase(it);
    }
    // exchange clears the flag, so one wake() ends one call of run; a wake that came while no run
    // waited ends the next one at once.
    if (!finished.empty() || woken_.exchange(false)) return finished;
    if (transfers_.empty() && !deadline) return finished;
    int timeout_ms = INT_MAX;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return finished;
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    }
    // A transfer's stall check runs only when libcurl runs it, and nothing else wakes an idle one.
    if (options_.stall_timeout) timeout_ms = std::min(timeout_ms, 1000);
    // Also ends early for libcurl's own timers and for wake().
    curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
  }
}

void HttpMulti::abort(Id id) {
  for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
    if (it->second.first != id) continue;
    curl_multi_remove_handle(multi_, it->first);
    transfers_.erase(it);
    return;
  }
}

void HttpMulti::abort_all() {
  for (auto& [handle, transfer] : transfers_) curl_multi_remove_handle(multi_, handle);
  transfers_.clear();
}

void HttpMulti::wake() {
  woken_ = true;
  curl_multi_wakeup(multi_);
}

std::expected<HttpResponse, HttpError> HttpMulti::send(const HttpRequest& request, const std::stop_token& stop) {
  // Bound before the stop check, so a stop that comes between the check and the wait still wakes
  // the poll.
  const auto wake = wake_on(stop);
  if (!stop.stop_requested()) {
    auto id = start(request);
    if (!id) return std::unexpected(id.error());
    // Only this request runs here; a wake() that is no stop merely ends one wait.
    while (!stop.stop_requested() && !transfers_.empty()) {
      for (auto& done : run())
        if (done.id == *id) return std::move(done.result);
    }
    abort(*id);
  }
  return std::unexpected(HttpError{HttpStage::Request, "request abandoned"});
}

}  // namespace orvel::platform
