// Shipping of forwarded log events to the web service: each becomes one LogRecord, POSTed to
// "<API base>/logging" with the stored access token. A failure ends as one debug event
// "Failed to export backend log" (target "remote_logging"); nothing is retried.
//
// Records wait in a bounded queue drained by a small fixed set of workers, and every request
// has a connect and a total time-out, so a web service that does not answer can neither grow
// memory nor threads nor connections without bound: records that do not fit are dropped and
// counted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/thread.h"
#include "logs/log_commands.h"
#include "logs/session_context.h"
#include "platform/http_client.h"

namespace orvel::logs {

// What the forwarding layer hands over: message, level (error, warn or info) and extras.
struct ForwardedRecord {
  std::string message;
  LogLevel level;
  nlohmann::json extras;  // an object; keys sorted
};

// The stored access token, none when signed out, or the credential store's error text.
using TokenReader = std::function<std::expected<std::optional<std::string>, std::string>()>;

struct ShipperOptions {
  std::string endpoint;  // "<API base>/logging"
  TokenReader read_token;
  platform::HttpClientOptions http;
  std::size_t queue_capacity = 1000;
  std::size_t workers = 2;
};

// The web service's endpoint, connect time-out 10 s, total time-out 30 s.
ShipperOptions default_shipper_options(TokenReader read_token);

// The request body: compact JSON, keys sorted. Fails with `forbidden_field` when the extras use
// one of the eight reserved keys (the first in the order source, message, level, timestamp,
// app_version, session_id, hostname, username).
std::expected<std::string, LogCommandError> build_log_record(const ForwardedRecord& record,
                                                             const SessionContext& session,
                                                             std::chrono::system_clock::time_point now);

// One shipment, start to end, on the calling thread.
std::expected<void, LogCommandError> ship_log_record(const ForwardedRecord& record, const ShipperOptions& options);

class LogShipper {
 public:
  explicit LogShipper(ShipperOptions options);
  ~LogShipper();  // records still queued are dropped; a running request ends by its time-out
  LogShipper(const LogShipper&) = delete;
  LogShipper& operator=(const LogShipper&) = delete;

  // Never blocks. False when the queue is full: the record is dropped and counted.
  bool submit(ForwardedRecord record);

  std::uint64_t dropped() const;
  std::size_t queued() const;

  // True on a shipping worker: events logged there are not forwarded again.
  static bool on_worker_thread();

 private:
  void run_worker();

  ShipperOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<ForwardedRecord> queue_;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::vector<core::JoinHandle<void>> workers_;
};

}  // namespace orvel::logs
