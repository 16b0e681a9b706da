/*
 * Turns forwarded log events into JSON bodies and POSTs them to the web service, either directly
 * through ship_log_record or through the LogShipper queue. Callers of submit push records into a
 * mutex-guarded deque and wake one worker. Each worker pops one record, releases the lock, and
 * ships it with the access token and the session context. A failed shipment becomes a debug event
 * logged from a thread flagged as a shipping worker, so that event is not forwarded again. The
 * destructor sets the stop flag, clears the queue and joins the workers.
 */
#include "logs/remote_log_shipping.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/time_format.h"
#include "deployment.h"
#include "platform/http_status.h"

namespace orvel::logs {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFailureTarget = "remote_logging";

// Set only by run_worker; on_worker_thread reads it so that events logged on a shipping thread,
// such as the failure event, stay out of forwarding.
thread_local bool t_shipping_worker = false;

LogCommandError error(std::string code, std::string message) { return {std::move(code), std::move(message)}; }

}  // namespace

ShipperOptions default_shipper_options(TokenReader read_token) {
  ShipperOptions options;
  options.endpoint = std::string(deployment::kApiBaseUrl) + "/logging";
  options.read_token = std::move(read_token);
  options.http.connect_timeout = 10s;
  options.http.total_timeout = 30s;
  return options;
}

std::expected<std::string, LogCommandError> build_log_record(const ForwardedRecord& record,
                                                             const SessionContext& session,
                                                             std::chrono::system_clock::time_point now) {
  nlohmann::json body = nlohmann::json::object();
  body["source"] = "desktop-app";
  body["message"] = record.message;
  body["level"] = std::string(to_string(record.level));
  body["timestamp"] = core::format_local(now, "%Y-%m-%d %H:%M:%S");
  body["app_version"] = deployment::kVersion;
  // The keys are checked in this listed order, so extras holding both "level" and "username"
  // report "level".
  for (const char* reserved :
       {"source", "message", "level", "timestamp", "app_version", "session_id", "hostname", "username"}) {
    if (record.extras.is_object() && record.extras.contains(reserved))
      return std::unexpected(error("forbidden_field", fmt::format("Extras cannot contain '{}' key", reserved)));
  }
  // Extras that are not an object, such as null, pass the check and add nothing.
  if (record.extras.is_object())
    for (const auto& [key, value] : record.extras.items()) body[key] = value;
  body["session_id"] = session.session_id;
  body["hostname"] = session.hostname;
  body["username"] = session.username;
  return core::json::compact(body);
}

std::expected<void, LogCommandError> ship_log_record(const ForwardedRecord& record, const ShipperOptions& options) {
  // Default-constructed as a value holding no token, so a read_token that is not set ends in
  // no_token below.
  std::expected<std::optional<std::string>, std::string> token;
  try {
    if (options.read_token) token = options.read_token();
  } catch (const std::exception& failure) {
    // The token read is a task of its own: its failure ends this shipment, not the worker.
    return std::unexpected(error("keychain_error", fmt::format("Task failed: {}", failure.what())));
  }
  // A credential-store error text and a thrown exception both become keychain_error, and so does a
  // missing session below.
  if (!token) return std::unexpected(error("keychain_error", token.error()));
  if (!*token) return std::unexpected(error("no_token", "No auth token available. Please log in again."));

  // Forwarding is switched on only after the session context exists.
  const SessionContext* session = session_context();
  if (!session) return std::unexpected(error("keychain_error", "Task failed: no session context"));
  auto body = build_log_record(record, *session, std::chrono::system_clock::now());
  if (!body) return std::unexpected(body.error());

  // A new client for each shipment, built from options.http with its connect and total time-outs.
  auto client = platform::HttpClient::create(options.http);
  if (!client) return std::unexpected(error("request_failed", fmt::format("Request failed: {}", client.error())));
  auto request = platform::HttpRequest::post_json(options.endpoint, std::move(*body));
  request.headers.push_back({"authorization", fmt::format("Bearer {}", **token)});
  auto response = client->send(request);
  if (!response) {
    // A failure while reading the response body is reported apart from a failure while connecting
    // or sending.
    if (response.error().stage == platform::HttpStage::Body)
      return std::unexpected(
          error("response_read_failed", fmt::format("Failed to read response: {}", response.error().message)));
    return std::unexpected(error("request_failed", fmt::format("Request failed: {}", response.error().message)));
  }
  // Any status outside 200–299, for example 401, becomes http_error with the status text and an
  // excerpt of the body.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(error("http_error", fmt::format("Logs failed to send ({}): {}",
                                                           platform::status_text(response->status),
                                                           platform::body_excerpt(response->text()))));
  return {};
}

LogShipper::LogShipper(ShipperOptions options) : options_(std::move(options)) {
  // At least one worker is started even when workers is 0. Each thread captures this and is joined
  // in the destructor.
  for (std::size_t i = 0; i < std::max<std::size_t>(options_.workers, 1); ++i)
    workers_.push_back(core::spawn_thread("log-shipping", [this] { run_worker(); }));
}

LogShipper::~LogShipper() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock together with the clear, so a woken worker sees stopping_ and returns,
    // and any later submit is dropped and counted.
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& worker : workers_) (void)std::move(worker).join();
}

bool LogShipper::submit(ForwardedRecord record) {
  {
    std::lock_guard lock(mutex_);
    // With queue_capacity 1000, a 1001st waiting record is dropped; records already taken by a
    // worker no longer count toward the limit.
    if (stopping_ || queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(record));
  }
  // Notified after the lock is released, so the woken worker can take the lock at once.
  wake_.notify_one();
  return true;
}

std::uint64_t LogShipper::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t LogShipper::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool LogShipper::on_worker_thread() { return t_shipping_worker; }

void LogShipper::run_worker() {
  t_shipping_worker = true;
  while (true) {
    ForwardedRecord record;
    {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wake-ups. A stop wins over queued records, which are
      // then left unshipped.
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    // Shipped outside the lock, so the other workers and submit can carry on during the request.
    if (auto shipped = ship_log_record(record, options_); !shipped) {
      debug(kFailureTarget, {{"error_code", shipped.error().code}, {"error_message", shipped.error().message}},
            "Failed to export backend log");
    }
  }
}

}  // namespace orvel::logs
