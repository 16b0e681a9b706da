// Log records shipped to a local HTTPS stand-in for the web service, reached through the HTTP
// client's seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "deployment.h"
#include "support/wait.h"
#include "fakes/https_server.h"
#include "logs/log_commands.h"
#include "logs/pipeline.h"
#include "logs/remote_log_layer.h"
#include "support/temp_home.h"

namespace orvel::logs {
namespace {

using namespace std::chrono_literals;

// The path every POST handler here registers on, and that each shipped request is checked against.
constexpr const char* kPath = "/api/zentri/logging";
// Used as the record's "target" extra and as the event target, which the pipeline test forwards
// while a foreign target stays local.
constexpr const char* kApp = "orvel_recorder_lib::app::setup";

// Counts entries; on /proc/self/task and /proc/self/fd this gives the process's threads and open
// descriptors. The descriptor the iterator itself opens is counted in both the before and after
// readings, so it cancels out.
std::size_t entries(const char* folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

class LogShipping : public testing::Test {
 protected:
  std::atomic<bool> released{false};  // before the server: stalled handlers read it while it stops
  test::FakeHttpsServer web{{"app.zentri.io"}};
  // Guards `token`: the token callback runs on shipper threads while the test thread calls
  // set_token.
  std::mutex token_mutex;
  // What the token callback hands back: an error string for a store failure, an empty optional for
  // signed out, or the token.
  std::expected<std::optional<std::string>, std::string> token{std::optional<std::string>("tok-123")};

  // Gives session_context() a value, which the first test reads to build its expected body.
  void SetUp() override { init_session_identity(std::nullopt); }
  // Runs before any member is destroyed, so handlers blocked in stall() return and the server can
  // stop.
  ~LogShipping() override { released = true; }

  // Each call builds fresh options whose token callback reads the fixture's current token, so
  // set_token takes effect for the next ship.
  ShipperOptions options() {
    ShipperOptions o = default_shipper_options([this] {
      std::lock_guard lock(token_mutex);
      // The "throw" token makes the callback throw; the shipper reports this as keychain_error
      // "Task failed: keyring gone".
      if (token && *token == "throw") throw std::runtime_error("keyring gone");
      return token;
    });
    // The fake server's CA file and connect_to send requests for app.zentri.io to the local server
    // and have its certificate accepted.
    o.http.ca_file = web.client_options().ca_file;
    o.http.connect_to = web.client_options().connect_to;
    return o;
  }

  void set_token(std::expected<std::optional<std::string>, std::string> value) {
    std::lock_guard lock(token_mutex);
    token = std::move(value);
  }

  // Registers one POST handler on kPath with a fixed status; an empty body sets no content at all.
  void answer(int status, std::string body) {
    web.server().Post(kPath, [status, body](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      if (!body.empty()) response.set_content(body, "text/plain");
    });
  }

  // Holds the handler until the test lets it go (or gives up waiting).
  void stall() { test::wait_until([&] { return released.load(); }); }

  // The extras become top-level keys of the JSON body, as the first test checks.
  static ForwardedRecord record(std::string message = "Recording started") {
    return {std::move(message), LogLevel::Info, {{"logger_origin", "backend"}, {"target", kApp}}};
  }
};

TEST_F(LogShipping, posts_the_record_as_json_with_the_bearer_token) {
  answer(200, "");
  auto shipped = ship_log_record(record(), options());
  ASSERT_TRUE(shipped) << shipped.error().message;

  const auto requests = web.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kPath);
  EXPECT_EQ(request.header("authorization"), "Bearer tok-123");
  EXPECT_EQ(request.header("content-type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(request.body, body.dump());  // compact, keys sorted
  const SessionContext* session = session_context();
  // Session values come from the same session_context the shipper reads, so the comparison holds
  // on any host.
  for (const auto& [key, value] : std::initializer_list<std::pair<const char*, nlohmann::json>>{
           {"source", "desktop-app"},
           {"message", "Recording started"},
           {"level", "info"},
           {"app_version", deployment::kVersion},
           {"session_id", session->session_id},
           {"hostname", session->hostname},
           {"username", session->username},
           {"logger_origin", "backend"},
           {"target", kApp}}) {
    EXPECT_EQ(body[key], value) << key;
  }
  EXPECT_EQ(body.size(), 10u);  // the nine above and "timestamp"
}

TEST_F(LogShipping, answers_of_the_service) {
  struct Case {
    const char* name;
    std::function<void(httplib::Response&)> respond;
    std::optional<std::string> code;  // none: success
    std::string message;              // the start of the failure text
  };
  const Case cases[] = {
      {"500 with a body",
       [](httplib::Response& r) {
         r.status = 500;
         r.set_content("oops", "text/plain");
       },
       "http_error", "Logs failed to send (500 Internal Server Error): oops"},
      {"500 with a long body, cut for the log",
       [](httplib::Response& r) {
         r.status = 500;
         // A 100000-byte body is cut to its first 512 characters, followed by a U+2026 ellipsis.
         r.set_content(std::string(100000, 'x'), "text/plain");
       },
       "http_error", "Logs failed to send (500 Internal Server Error): " + std::string(512, 'x') + "\u2026"},
      {"599 without phrase",
       [](httplib::Response& r) {
         // 599 has no standard reason phrase, so the message shows "<unknown status code>"
         // instead.
         r.status = 599;
         r.set_content("x", "text/plain");
       },
       "http_error", "Logs failed to send (599 <unknown status code>): x"},
      {"empty 204", [](httplib::Response& r) { r.status = 204; }, std::nullopt, ""},
      {"200 cut mid-body",
       [](httplib::Response& r) {
         r.status = 200;
         // The provider promises 100 bytes but writes 7 and then stops, so the client sees a short
         // body and a read error.
         r.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
           sink.write("partial", 7);
           return false;  // the connection ends before the promised length
         });
       },
       "response_read_failed", "Failed to read response: "},
  };
  // One handler serves every case; the pointer is switched before each call, which works because
  // ship_log_record returns only after its request has finished.
  const Case* current = nullptr;
  web.server().Post(kPath, [&current](const httplib::Request&, httplib::Response& response) { current->respond(response); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    auto shipped = ship_log_record(record(), options());
    if (!c.code) {
      EXPECT_TRUE(shipped) << shipped.error().message;
      continue;
    }
    ASSERT_FALSE(shipped);
    EXPECT_EQ(shipped.error().code, *c.code);
    // starts_with because the read-failure text carries a suffix from the HTTP client.
    EXPECT_TRUE(shipped.error().message.starts_with(c.message)) << shipped.error().message;
  }
}

TEST_F(LogShipping, failures_before_the_request_send_nothing) {
  answer(200, "");
  struct Case {
    const char* name;
    std::expected<std::optional<std::string>, std::string> token;
    nlohmann::json extras;
    const char* code;
    const char* message;
  };
  // Each case fails before sending anything: no token, a store error passed through unchanged, a
  // reserved extras key, a throwing token read, and a token with CR LF that cannot be a header
  // value.
  const Case cases[] = {
      {"signed out", std::optional<std::string>(), {}, "no_token", "No auth token available. Please log in again."},
      {"store failure", std::unexpected("Failed to read auth0_token: Platform secure storage failure: boom"), {},
       "keychain_error", "Failed to read auth0_token: Platform secure storage failure: boom"},
      {"reserved key", std::optional<std::string>("t"), {{"level", "x"}}, "forbidden_field",
       "Extras cannot contain 'level' key"},
      {"token read throws", std::optional<std::string>("throw"), {}, "keychain_error", "Task failed: keyring gone"},
      {"token that is no header value", std::optional<std::string>("t\r\nX-Evil: 1"), {}, "request_failed",
       "Request failed: invalid header value for 'authorization'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_token(c.token);
    auto shipped = ship_log_record({"m", LogLevel::Warn, c.extras}, options());
    ASSERT_FALSE(shipped);
    EXPECT_EQ(shipped.error().code, c.code);
    EXPECT_EQ(shipped.error().message, c.message);
  }
  // After all five cases the server has seen nothing, so each failure stops before the request is
  // made.
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(LogShipping, a_silent_service_holds_threads_connections_and_memory_bounded) {
  std::atomic<int> arrived{0};
  // Every POST blocks in stall(), so workers stay busy and new records pile up in the shipper's
  // queue.
  web.server().Post(kPath, [&](const httplib::Request&, httplib::Response& response) {
    ++arrived;
    stall();
    response.status = 204;
  });
  // The server's worker pool exists once it has answered something.
  web.server().Get("/warm", [](const httplib::Request&, httplib::Response& response) { response.status = 204; });
  // This warm-up request makes the server create its threads before the baselines are taken, so
  // they do not count as growth.
  auto warm = platform::HttpClient::create(options().http)->send(platform::HttpRequest::get("https://app.zentri.io/warm"));
  ASSERT_TRUE(warm) << warm.error().message;
  const std::size_t threads_before = entries("/proc/self/task");
  const std::size_t fds_before = entries("/proc/self/fd");

  // Far more events than the queue holds, so the overflow has to be dropped rather than kept in
  // memory.
  constexpr int kEvents = 10'000;
  auto o = options();
  LogShipper shipper(o);
  for (int i = 0; i < kEvents; ++i)
    forward_log_event(Event{Level::Info, kApp, "event " + std::to_string(i), {}, std::source_location::current()}, shipper);

  ASSERT_TRUE(test::wait_until([&] { return arrived >= 2; }));
  EXPECT_EQ(arrived, 2);  // one request in flight per worker, no more
  EXPECT_LE(entries("/proc/self/task"), threads_before + o.workers);
  EXPECT_LE(entries("/proc/self/fd"), fds_before + 2 * o.workers + 4);  // a client and a server socket each
  // Each worker holds one record; what was neither taken nor dropped waits in the queue, which was
  // full whenever the loop met it (on a busy machine a worker takes its record after the loop).
  const std::uint64_t dropped = shipper.dropped();
  // Every event is either dropped, held by a worker or waiting in the queue. For example, with a
  // capacity of 1000 and 2 workers, at least 10000 − 1000 − 2 = 8998 would be dropped.
  EXPECT_EQ(shipper.queued(), kEvents - dropped - o.workers);
  EXPECT_GE(shipper.queued(), o.queue_capacity - o.workers);
  EXPECT_LE(shipper.queued(), o.queue_capacity);
  EXPECT_GE(dropped, kEvents - o.queue_capacity - o.workers);

  // Once the service answers, everything that fitted is shipped, each record once.
  released = true;
  const std::size_t kept = kEvents - dropped;
  // Plus one for the warm-up GET, which web.requests() also holds.
  ASSERT_TRUE(web.wait_for_requests(kept + 1)) << web.requests().size() << " of " << kept;
  // A record sent after them all arrives after them all: nothing else came before it.
  forward_log_event(Event{Level::Info, kApp, "last", {}, std::source_location::current()}, shipper);
  ASSERT_TRUE(web.wait_for_requests(kept + 2));
  const auto requests = web.requests();
  EXPECT_EQ(requests.size(), kept + 2);  // and the warm-up
  std::set<std::string> messages;
  for (const auto& request : requests)
    if (request.path == kPath) messages.insert(nlohmann::json::parse(request.body)["message"]);
  EXPECT_EQ(messages.size(), kept + 1);
  EXPECT_EQ(shipper.queued(), 0u);
}

// The layer in the process-wide pipeline: the only test here that installs it.
TEST_F(LogShipping, the_pipeline_forwards_once_switched_on_and_logs_failures_locally) {
  const auto log_file = test::make_temp_dir("logs") / "orvel.log";
  // O_APPEND so the pipeline's writes land at the end, where the test later searches for them.
  const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  install_pipeline(Filter::parse("debug"), fd, false);
  answer(204, "");
  // One worker ships in order: once a record is in, every one forwarded before it is.
  auto one_worker = options();
  one_worker.workers = 1;
  install_remote_log_layer(one_worker);

  // Logged before enable_log_forwarding, so it stays in the local file only.
  info(kApp, "before forwarding");
  enable_log_forwarding();
  // The filter is "debug", yet this line is not shipped: only two requests arrive, so forwarding
  // has its own level bar.
  debug(kApp, "debug stays local");
  info("libcurl", "foreign target stays local");
  info(kApp, {{"device", "mic"}}, "after forwarding");
  send_logs("from the interface", LogLevel::Warn, core::json::Record{{"route", "/home"}});
  // Two requests: "after forwarding" and the interface message; the other three stay local.
  ASSERT_TRUE(web.wait_for_requests(2));

  // Keyed by message, so the checks do not rely on the order of requests.
  std::map<std::string, nlohmann::json> shipped;
  for (const auto& request : web.requests()) {
    auto body = nlohmann::json::parse(request.body);
    shipped[body["message"]] = body;
  }
  ASSERT_EQ(shipped.size(), 2u);
  const auto& app = shipped.at("after forwarding");
  EXPECT_EQ(app["fields"], (nlohmann::json{{"device", "mic"}}));
  // The "file" field comes from the call site's source location, which here is this test file.
  EXPECT_TRUE(app["file"].get<std::string>().ends_with("tests/integration/log_shipping/log_shipping_test.cpp"));
  // send_logs prefixes interface messages with "[Frontend] " and reports the log_commands module
  // as their module path.
  const auto& ui = shipped.at("[Frontend] from the interface");
  EXPECT_EQ(ui["level"], "warn");
  EXPECT_EQ(ui["route"], "/home");
  EXPECT_EQ(ui["module_path"], "orvel_recorder_lib::logs::log_commands");

  // Signed out: one local debug line per event, never forwarded itself.
  set_token(std::optional<std::string>());
  error(kApp, "while signed out");
  std::string text;
  // The failure is logged by a shipper thread at some later point, so the file is polled until the
  // line appears.
  EXPECT_TRUE(test::wait_until([&] {
    std::ifstream in(log_file);
    text.assign(std::istreambuf_iterator<char>(in), {});
    return text.find("no_token") != std::string::npos;
  }));
  EXPECT_NE(text.find("Failed to export backend log"), std::string::npos) << text;
  EXPECT_NE(text.find("no_token"), std::string::npos) << text;
  // Still two: the signed-out event was not sent, and the local line about its failure was not
  // forwarded either.
  EXPECT_EQ(web.requests().size(), 2u);
}

}  // namespace
}  // namespace orvel::logs
