// Requests side by side on one libcurl multi handle: connections and TLS sessions are kept and
// shared between the requests, with the same settings and test seam as HttpClient. One thread
// drives it; wake() may be called from any thread to end that thread's wait, and a stop token
// bound with wake_on() ends it the same way.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_transfer.h"

namespace orvel::platform {

class HttpMulti {
 public:
  using Id = std::uint64_t;
  struct Finished {
    Id id;
    std::expected<HttpResponse, HttpError> result;
  };

  static std::expected<std::unique_ptr<HttpMulti>, std::string> create(HttpClientOptions options);
  ~HttpMulti();  // abandons whatever still runs
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Starts a request. `request` is not copied: it must outlive the transfer.
  std::expected<Id, HttpError> start(const HttpRequest& request);
  // Drives the transfers until at least one has finished, `deadline` has passed or wake() was
  // called, and answers those that finished. Returns at once when nothing runs and no deadline
  // is given.
  std::vector<Finished> run(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Abandons a request under way; its connection is closed, not reused.
  void abort(Id id);
  void abort_all();
  std::size_t running() const { return transfers_.size(); }
  void wake();
  // While it lives, a stop requested on `stop` wakes the driving thread, at once if it already was.
  using WakeOnStop = std::stop_callback<std::function<void()>>;
  [[nodiscard]] WakeOnStop wake_on(const std::stop_token& stop) {
    return WakeOnStop(stop, [this] { wake(); });
  }

  // One request to its end, on the shared connections, while no other request runs. A stop
  // requested meanwhile abandons it at once ("request abandoned").
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request, const std::stop_token& stop = {});

 private:
  HttpMulti(CURLM* multi, HttpClientOptions options) : multi_(multi), options_(std::move(options)) {}

  CURLM* multi_;
  HttpClientOptions options_;
  Id next_id_ = 1;
  std::map<CURL*, std::pair<Id, std::unique_ptr<HttpTransfer>>> transfers_;
  std::atomic<bool> woken_{false};
};

}  // namespace orvel::platform
