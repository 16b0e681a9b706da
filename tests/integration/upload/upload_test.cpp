// Uploads against a local stand-in for the web service and one for the blob store, both reached
// under their own host names through the HTTP client's seam.
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include "../../unit/audio/log_capture.h"
#include "app/dispatcher.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/recordings_folder.h"
#include "auth/auth_config.h"
#include "auth/credential_store.h"
#include "auth/login_state.h"
#include "auth/session_check.h"
#include "deployment.h"
#include "fakes/fake_secrets.h"
#include "fakes/blob_store.h"
#include "fakes/https_server.h"
#include "fakes/identity_provider.h"
#include "library/upload_recording.h"
#include "library/upload_services.h"
#include "shell/headless_app.h"
#include "support/named_pipe.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace orvel::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Answer = test::FakeBlobStore::Answer;
// Block sizes below follow from this. In the tests a 5 MiB file goes up as blocks of 2, 2 and 1
// MiB.
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kInitiatePath = "/api/zentri/upload/initiate";
// The error an upload gives when the refresh fails or the refreshed token is refused again.
constexpr const char* kSessionExpired = "Session expired. Please log in again.";
// The ids of blocks 0, 1 and 2, as scripted on the store and as expected in its committed block
// list.
const std::string kId0 = "MDAwMDAwMDA=", kId1 = "MDAwMDAwMDE=", kId2 = "MDAwMDAwMDI=";
// As an initiate answer's body: the head with the status, then the connection closes.
const std::string kBrokenBody = "<the body breaks off>";

// Makes deterministic bytes, so a blob that is corrupted, reordered or truncated compares unequal.
// For example, byte 1 is 7919 & 0xff = 239. The i / 4096 term shifts each 4 KiB stretch, so
// equal-length blocks differ.
std::string pattern(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
  return bytes;
}

// One upload-progress event's payload. The defaulted == lets whole sequences be compared with
// EXPECT_EQ.
struct Progress {
  std::uint64_t bytes;
  double percent;
  friend bool operator==(const Progress&, const Progress&) = default;
};

class Upload : public testing::Test {
 protected:
  // Each test its own home, and so its own Recordings folder: what another test leaves there
  // is no part of this one's listing.
  test::TempHome home;
  // Before the servers: their handlers use it until they stop.
  std::mutex mutex;
  std::deque<TokenRead> token_reads;  // then "tok-1" for every further read
  // A default-constructed expected<void> is a successful refresh. The refresh service returns
  // whatever is here.
  std::expected<void, std::string> refresh_result;
  int refreshes = 0;
  std::deque<std::pair<int, std::string>> initiate_answers;  // then 200 with the upload
  std::string refused_authorization;  // an initiate carrying it is answered 401
  // Called by the initiate handler after it has released the mutex, so the hook may call hold().
  std::function<void()> on_initiate;
  std::vector<test::RecordedRequest> web_received;  // as they arrived, before their answers
  // The backoff lengths the upload asked retry_wait for, in order.
  std::vector<std::chrono::milliseconds> waits;
  // Requests to the web service (or the identity provider) held open until released.
  std::condition_variable gate;
  // gate_open and held are guarded by mutex. held counts the handler threads currently parked in
  // hold().
  bool gate_open = false;
  std::size_t held = 0;
  std::shared_ptr<test::FakeSecrets> secrets;

  // The upload URL and CA are read from this store when options() runs. A test that swaps in a new
  // store must do so before building options.
  std::unique_ptr<test::FakeBlobStore> blob = std::make_unique<test::FakeBlobStore>();
  // Also the identity provider's host, for a refresh that goes out for real.
  test::FakeHttpsServer web{{"app.zentri.io", deployment::kAuthDomain}};
  shell::HeadlessApp app;
  // Separate from the home's Recordings folder. Only the locate service in options() looks here,
  // while use_commands uses the home's library folder.
  const fs::path folder = test::make_temp_dir("recordings");

  void SetUp() override {
    ASSERT_TRUE(app.create_window(shell::make_window_config("main")));
    // By default the initiate answers 200 with the current store's upload URL. A request carrying
    // refused_authorization gets 401 without using up a scripted answer. For example, with
    // refused_authorization "Bearer tok-1", every tok-1 initiate is refused while initiate_answers
    // stays untouched.
    web.server().Post(kInitiatePath, [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      // The hook is copied under the lock and run outside it. Running it while locked would
      // deadlock a hook that calls hold().
      std::function<void()> hook;
      std::pair<int, std::string> answer{200, R"({"id":"up-1","uploadUrl":")" + blob->upload_url() + "\"}"};
      {
        std::lock_guard lock(mutex);
        hook = on_initiate;
        if (!refused_authorization.empty() && request.get_header_value("authorization") == refused_authorization) {
          answer = {401, ""};
        } else if (!initiate_answers.empty()) {
          answer = initiate_answers.front();
          initiate_answers.pop_front();
        }
      }
      if (hook) hook();
      // The kBrokenBody sentinel sends only the status line and head, then drops the connection.
      if (answer.second == kBrokenBody) return test::break_off_body(response, answer.first);
      response.status = answer.first;
      response.set_content(answer.second, "application/json");
    });
    // Answers the delete an upload sends after being cancelled once its upload exists. The tests
    // check its path and token.
    web.server().Delete(R"(/api/zentri/files/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      record(request);
      response.status = 204;
    });
  }

  // Lets handlers parked in hold() return before the servers, declared after the mutex and gate,
  // are destroyed.
  void TearDown() override { release_held(); }

  // In a handler: answers only once released.
  void hold() {
    // Each notify wakes the other side. The first lets wait_for_held see the arrival. The second
    // lets release_held see the departure.
    std::unique_lock lock(mutex);
    ++held;
    gate.notify_all();
    gate.wait(lock, [&] { return gate_open; });
    --held;
    gate.notify_all();
  }
  // True as soon as any handler is parked, and false if none arrives within test::kPatience.
  bool wait_for_held() {
    std::unique_lock lock(mutex);
    return gate.wait_for(lock, test::kPatience, [&] { return held > 0; });
  }
  // Opens the gate and waits until every parked handler has left. It then closes the gate again,
  // so later requests are held anew. With nothing held it returns at once.
  void release_held() {
    std::unique_lock lock(mutex);
    gate_open = true;
    gate.notify_all();
    gate.wait(lock, [&] { return held == 0; });
    gate_open = false;
  }

  // The headers are copied before the lock is taken, and the request is stored before any answer
  // goes out.
  void record(const httplib::Request& request) {
    test::RecordedRequest recorded{request.method, request.path, {}, request.body};
    for (const auto& [name, value] : request.headers) recorded.headers.emplace(name, value);
    std::lock_guard lock(mutex);
    web_received.push_back(std::move(recorded));
  }

  // Both servers are reached through one client. Their connect_to entries are merged, and their CA
  // files are joined because the options take a single ca_file.
  UploadOptions options() {
    UploadOptions o;
    o.api_base_url = deployment::kApiBaseUrl;
    o.http = web.client_options();
    const auto blob_options = blob->client_options();
    o.http.connect_to.insert(o.http.connect_to.end(), blob_options.connect_to.begin(), blob_options.connect_to.end());
    // One bundle trusting both stand-ins' authorities.
    const fs::path bundle = test::make_temp_dir("ca") / "bundle.pem";
    std::ofstream(bundle) << std::ifstream(*web.client_options().ca_file).rdbuf()
                          << std::ifstream(*blob_options.ca_file).rdbuf();
    o.http.ca_file = bundle;
    o.http.stall_timeout = 30s;
    // Records the backoff asked for and hands back 0ms in its place, so retry tests check the
    // schedule without sleeping.
    o.retry_wait = [this](std::chrono::milliseconds wanted) {
      std::lock_guard lock(mutex);
      waits.push_back(wanted);
      return 0ms;
    };
    // Scripted reads come first and are consumed in order. A scripted nullopt means no token is
    // stored. Once the queue is empty, every read yields "tok-1".
    o.services.read_access_token = [this](shell::App&) -> TokenRead {
      std::lock_guard lock(mutex);
      if (token_reads.empty()) return std::optional<std::string>("tok-1");
      TokenRead next = token_reads.front();
      token_reads.pop_front();
      return next;
    };
    // Counts every refresh attempt, successful or not.
    o.services.refresh_session = [this](shell::App&) {
      std::lock_guard lock(mutex);
      ++refreshes;
      return refresh_result;
    };
    // Resolves names only inside folder. A name with no file there fails with the message shown.
    o.services.locate_recording = [this](shell::App&, const std::string& name)
        -> std::expected<fs::path, std::string> {
      if (!fs::exists(folder / name)) return std::unexpected("Recording not found: " + name);
      return folder / name;
    };
    return o;
  }

  // Opening the stream truncates any earlier content, so a test can rewrite a recording under the
  // same name.
  std::string write_recording(const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return name;
  }

  std::expected<std::string, std::string> upload(const std::string& name,
                                                 const std::string& api_url = deployment::kApiBaseUrl) {
    return upload_recording(app, name, api_url, options());
  }
  // options() is evaluated here on the calling thread, so the store current at this call is the
  // one the upload uses. The name is copied into the task.
  std::future<std::expected<std::string, std::string>> upload_async(const std::string& name) {
    return std::async(std::launch::async, [this, name, o = options()] {
      return upload_recording(app, name, deployment::kApiBaseUrl, o);
    });
  }

  // Rebuilt from the app's events on every call. clear_events() therefore resets it between cases.
  std::vector<Progress> progress() const {
    std::vector<Progress> seen;
    for (const auto& event : app.events_named("upload-progress"))
      seen.push_back({event.payload["bytesUploaded"].get<std::uint64_t>(), event.payload["percent"].get<double>()});
    return seen;
  }
  bool wait_for_progress(std::size_t count) const {
    return test::wait_until([&] { return progress().size() >= count; });
  }

  std::vector<test::RecordedRequest> web_requests(const std::string& method) {
    std::lock_guard lock(mutex);
    std::vector<test::RecordedRequest> found;
    for (const auto& request : web_received)
      if (request.method == method) found.push_back(request);
    return found;
  }
  // A call from the page that the test does not wait for.
  std::future<shell::InvokeResult> start(const std::string& command, shell::Json args) {
    // The promise lives in a shared_ptr because the callback, which may run on another thread,
    // outlives this function.
    auto answer = std::make_shared<std::promise<shell::InvokeResult>>();
    auto result = answer->get_future();
    app.handle_invoke(shell::Invoke{command, std::move(args), std::nullopt, "main"},
                      [this, answer](shell::InvokeResult r) {
                        answer->set_value(std::move(r));
                        // The empty task only makes run_until re-check its predicate once the
                        // answer is set.
                        app.run_on_main([] {});  // wakes the test's loop
                      });
    return result;
  }
  bool answered(std::future<shell::InvokeResult>& answer) {
    // wait_for(0s) polls without blocking, so the app's loop keeps running between checks.
    return app.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; });
  }

  // The commands as the page calls them, with the token "tok-1" stored and the library folder.
  fs::path use_commands() {
    secrets = std::make_shared<test::FakeSecrets>();
    secrets->items[{std::string(auth::kCredentialService), std::string(auth::kAccessTokenEntry)}] = "tok-1";
    auth::use_secret_backend(secrets);
    set_upload_http_seam(options().http);
    app.set_command_handler(app::invoke_handler);
    app.manage_new<recording::RecordingState>();
    app.manage_new<recording::RecordingProcessingState>();
    app.manage_new<auth::LoginState>();
    // Dereferences without a check. The TempHome gives a resolvable home.
    const fs::path library = *recording::recordings_folder();
    fs::create_directories(library);
    return library;
  }

  // The block-list path ends in "comp=blocklist" with no following '&'. For example,
  // "...&comp=block&blockid=..." counts and "...&comp=blocklist" does not.
  std::size_t block_puts() const {
    std::size_t count = 0;
    for (const auto& request : blob->received()) count += request.path.find("comp=block&") != std::string::npos;
    return count;
  }
};

TEST_F(Upload, five_mib_goes_up_in_three_blocks_in_any_finishing_order) {
  struct Case {
    const char* name;
    std::vector<std::string> release_order;
    std::vector<Progress> expected;
  };
  // Progress counts the bytes of finished blocks. In file order, block 0's 2 MiB of 5 MiB gives
  // 40%. With the last block first, its 1 MiB gives 20%, then block 0 brings it to 3 MiB, or 60%.
  const Case cases[] = {
      {"file order", {kId0, kId1, kId2}, {{2 * kMiB, 40}, {4 * kMiB, 80}, {5 * kMiB, 100}}},
      {"last block first", {kId2, kId0, kId1}, {{1 * kMiB, 20}, {3 * kMiB, 60}, {5 * kMiB, 100}}},
  };
  const std::string bytes = pattern(5 * kMiB);
  const std::string name = write_recording("call.opus", bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store per case, so neither held scripts nor block lists from the previous case carry
    // over.
    blob = std::make_unique<test::FakeBlobStore>();
    // Only the first attempt of each block is held. Attempt 1 is the one each case releases.
    for (const auto& id : {kId0, kId1, kId2}) blob->script(id, 1, Answer::held());
    app.clear_events();
    auto running = upload_async(name);
    // All three blocks held at once shows they are in flight together.
    ASSERT_TRUE(blob->wait_for_held(3));
    for (std::size_t i = 0; i < c.release_order.size(); ++i) {
      blob->release(c.release_order[i]);
      // Waiting for each progress event before the next release fixes the order in which the
      // blocks finish.
      ASSERT_TRUE(wait_for_progress(i + 1));
    }
    const auto answer = running.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Upload Completed");
    EXPECT_EQ(progress(), c.expected);
    ASSERT_EQ(blob->block_lists().size(), 1u);
    // Whatever order the blocks finished in, the committed list is in file order.
    EXPECT_EQ(blob->block_lists()[0], (std::vector<std::string>{kId0, kId1, kId2}));
    EXPECT_TRUE(blob->blob() == bytes);
  }
}

TEST_F(Upload, requests_carry_the_exact_urls_headers_and_bodies) {
  // 3 MiB makes two blocks, 2 MiB and 1 MiB, so the store sees two block puts and then the list.
  const std::string name = write_recording("call.opus", pattern(3 * kMiB));
  ASSERT_EQ(upload(name).value_or("failed"), "Upload Completed");

  const auto initiates = web_requests("POST");
  ASSERT_EQ(initiates.size(), 1u);
  EXPECT_EQ(initiates[0].body, R"({"filename":"call.opus","source":"desktop-app"})");
  EXPECT_EQ(initiates[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(initiates[0].header("content-type"), "application/json");

  // The query from '?' on. The block parameters are appended after the signed query.
  const std::string signed_query = blob->upload_url().substr(blob->upload_url().find('?'));
  const auto received = blob->received();
  ASSERT_EQ(received.size(), 3u);
  // The two block puts may arrive in either order, so their paths are sorted. The block list comes
  // after both.
  std::vector<std::string> sorted{received[0].path, received[1].path};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted[0], "/recordings/upload-1.opus" + signed_query + "&comp=block&blockid=MDAwMDAwMDA%3D");
  EXPECT_EQ(sorted[1], "/recordings/upload-1.opus" + signed_query + "&comp=block&blockid=MDAwMDAwMDE%3D");
  EXPECT_EQ(received[2].path, "/recordings/upload-1.opus" + signed_query + "&comp=blocklist");

  for (const auto& request : received) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header("Expect"), "");
    // The access token goes only to the web service, never to the store.
    EXPECT_EQ(request.header("authorization"), "");
    // Only the block-list request is XML. It alone sets the blob's content type.
    if (request.header("Content-Type") == "application/xml") {
      EXPECT_EQ(request.header("x-ms-blob-content-type"), "audio/ogg");
      EXPECT_EQ(request.body, R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)"
                              "<Latest>MDAwMDAwMDA=</Latest><Latest>MDAwMDAwMDE=</Latest></BlockList>");
    } else {
      EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(request.header("x-ms-blob-content-type"), "");
    }
  }
}

TEST_F(Upload, block_answers_are_retried_or_fail_the_upload) {
  struct Case {
    const char* name;
    // A scripted answer for each attempt of block 0. For example, three 503s then a 201 would give
    // waits of 1000, 2000 and 4000 ms. A fourth failure ends the upload with that answer.
    std::vector<Answer> answers;  // of block 0's attempts, then 201
    std::optional<std::string> failure;
    std::vector<std::chrono::milliseconds> waits;
  };
  const Case cases[] = {
      {"404 is not retried", {Answer::status_of(404, "gone")},
       "Azure Put Block failed (block 0 status 404 Not Found): gone", {}},
      {"503 four times fails with the fourth answer",
       {Answer::status_of(503, "busy 1"), Answer::status_of(503, "busy 2"), Answer::status_of(503, "busy 3"),
        Answer::status_of(503, "busy 4")},
       "Azure Put Block failed (block 0 status 503 Service Unavailable): busy 4",
       {1000ms, 2000ms, 4000ms}},
      {"a 503 whose body breaks off, then accepted", {Answer::body_broken_off(503)}, std::nullopt, {1000ms}},
      {"four 503s whose bodies break off",
       {Answer::body_broken_off(503), Answer::body_broken_off(503), Answer::body_broken_off(503),
        Answer::body_broken_off(503)},
       "Azure Put Block failed (block 0 status 503 Service Unavailable): ", {1000ms, 2000ms, 4000ms}},
      {"429, then accepted", {Answer::status_of(429)}, std::nullopt, {1000ms}},
      {"408 and 500, then accepted", {Answer::status_of(408), Answer::status_of(500)}, std::nullopt, {1000ms, 2000ms}},
  };
  // 300000 bytes fit in one block, so block 0 is the only one the cases script.
  const std::string name = write_recording("call.opus", pattern(300000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blob = std::make_unique<test::FakeBlobStore>();
    waits.clear();
    for (std::size_t i = 0; i < c.answers.size(); ++i) blob->script(kId0, static_cast<int>(i + 1), c.answers[i]);
    const auto answer = upload(name);
    if (c.failure) {
      ASSERT_FALSE(answer);
      // The transport's own words follow the prefix; the signed URL never shows.
      EXPECT_TRUE(answer.error() == *c.failure || (c.failure->ends_with(": ") && answer.error().starts_with(*c.failure)))
          << answer.error();
      EXPECT_EQ(answer.error().find("sig="), std::string::npos);
      EXPECT_TRUE(blob->block_lists().empty());
    } else {
      EXPECT_EQ(answer.value_or(answer.error()), "Upload Completed");
    }
    EXPECT_EQ(waits, c.waits);
    // On success, the accepting 201 adds one attempt to the scripted ones.
    EXPECT_EQ(blob->arrived().size(), c.failure ? c.answers.size() : c.answers.size() + 1);
  }
}

TEST_F(Upload, cancel_ends_the_upload_at_once_at_every_stage) {
  // A held request gives up by itself only once no data has moved for the stall timeout: an upload
  // that ends before then, from before it began, ended through the cancel, however busy the machine.
  const auto stall_timeout = default_upload_options().http.stall_timeout.value();
  enum class Stage { Arrival, Initiate, Refresh, Blocks };
  struct Case {
    const char* name;
    Stage stage;
    std::vector<std::string> web_paths;  // what reached the web service and the identity provider
    std::size_t blocks;
  };
  // up-1 is the id the initiate handler answers by default.
  const std::string delete_path = "/api/zentri/files/up-1";
  const Case cases[] = {
      // The initiate is held too: the cancel comes before it goes out, or while it is held.
      {"right after the call", Stage::Arrival, {}, 0},
      {"during the initiate", Stage::Initiate, {kInitiatePath}, 0},
      {"during the blocks", Stage::Blocks, {kInitiatePath, delete_path}, 1},
      // Last: the refresh, left to finish, replaces the stored tokens.
      {"during the token refresh", Stage::Refresh, {kInitiatePath, "/oauth/token"}, 0},
  };
  const fs::path library = use_commands();
  secrets->items[{std::string(auth::kCredentialService), std::string(auth::kRefreshTokenEntry)}] = "refresh-1";
  // web also serves the identity provider's host, so the refresh's /oauth/token request reaches
  // it.
  auth::set_identity_provider_seam(auth::IdentityProviderSeam{web.client_options(), ""});
  // The identity provider has rotated the refresh token by the time it answers.
  web.server().Post("/oauth/token", [this](const httplib::Request& request, httplib::Response& response) {
    record(request);
    hold();
    const auto token = nlohmann::json{{"access_token", test::unsigned_token(R"({"exp":2000,"iat":1000})")},
                                      {"id_token", test::unsigned_token("{}")},
                                      {"refresh_token", "refresh-2"}};
    response.set_content(token.dump(), "application/json");
  });
  // 1000 bytes make a single block. Its first attempt is held for the Blocks case, the only case
  // that gets as far as the blocks.
  std::ofstream(library / "call.opus", std::ios::binary) << pattern(1000);
  blob->script(kId0, 1, Answer::held());
  // Trailing slashes on the base give the same addresses.
  const shell::Json args{{"filename", "call.opus"}, {"apiUrl", std::string(deployment::kApiBaseUrl) + "//"}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t web_before = 0;
    const std::size_t puts_before = block_puts();
    const auto began = std::chrono::steady_clock::now();
    {
      // Set before the call starts. The Refresh case forces a 401 so a refresh goes out. Arrival
      // and Initiate park the initiate in hold().
      std::lock_guard lock(mutex);
      web_before = web_received.size();
      if (c.stage == Stage::Refresh) initiate_answers = {{401, ""}};
      on_initiate = c.stage == Stage::Arrival || c.stage == Stage::Initiate ? std::function<void()>([this] { hold(); })
                                                                             : nullptr;
    }
    auto upload = start("upload_recording", args);
    // The store holds the block, the fixture's gate holds the initiate or refresh, and Arrival
    // cancels without waiting for anything.
    if (c.stage == Stage::Blocks) {
      ASSERT_TRUE(blob->wait_for_held(1));
    } else if (c.stage != Stage::Arrival) {
      ASSERT_TRUE(wait_for_held());
    }
    EXPECT_EQ(app.call("cancel_upload", {{"filename", "call.opus"}}), shell::Json(nullptr));
    // The time left before any held request could have timed out alone. For example, 5 s after
    // began this is the stall timeout minus 5 s.
    const auto before_any_stall =
        std::chrono::duration_cast<std::chrono::milliseconds>(began + stall_timeout - std::chrono::steady_clock::now());
    ASSERT_TRUE(app.run_until([&] { return upload.wait_for(0s) == std::future_status::ready; }, before_any_stall))
        << "the upload went on until a held request could have given up by itself";
    EXPECT_EQ(upload.get(), shell::Json("Upload Cancelled"));
    // A second cancel finds nothing, so the finished upload is no longer registered.
    EXPECT_EQ(app.call("cancel_upload", {{"filename", "call.opus"}}),
              std::unexpected(shell::Json("No active upload for 'call.opus'")));

    // What was held now answers; a refresh under way still stores what it gets.
    release_held();
    if (c.stage == Stage::Refresh) {
      EXPECT_TRUE(test::wait_until(
          [&] { return secrets->stored(auth::kCredentialService, auth::kRefreshTokenEntry) == "refresh-2"; }));
    }
    std::vector<std::string> paths;
    {
      std::lock_guard lock(mutex);
      for (std::size_t i = web_before; i < web_received.size(); ++i) paths.push_back(web_received[i].path);
    }
    // The Arrival cancel may land before the initiate goes out or while it is held, so a lone
    // initiate is treated the same as none.
    if (c.stage == Stage::Arrival && paths == std::vector<std::string>{kInitiatePath}) paths.clear();
    EXPECT_EQ(paths, c.web_paths);
    for (const auto& request : web_requests("DELETE")) EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
    EXPECT_EQ(block_puts() - puts_before, c.blocks);
    EXPECT_TRUE(blob->block_lists().empty());
    // Even a refresh cut short by the cancel must not sign the user out.
    EXPECT_TRUE(app.events_named("force-logout").empty());
  }
  // Restored so later tests use the real identity provider and HTTP client.
  auth::set_identity_provider_seam(std::nullopt);
  set_upload_http_seam(std::nullopt);
}

TEST_F(Upload, every_refresh_joins_the_one_under_way_at_a_provider_that_rotates_refresh_tokens) {
  const std::string joining = "[AUTH] Token refresh already in progress, joining it";
  const fs::path library = use_commands();
  app.manage_new<auth::JwksCache>();
  // Each refresh token is good for one refresh; the web service refuses the first access token,
  // so every upload below needs a refresh.
  test::FakeIdentityProvider idp;
  idp.install();
  // The provider accepts each refresh token once, handing out the next one with each refresh,
  // starting from refresh-1.
  idp.rotate_refresh_tokens("refresh-1");
  secrets->items[{std::string(auth::kCredentialService), std::string(auth::kRefreshTokenEntry)}] = "refresh-1";
  {
    std::lock_guard lock(mutex);
    // Every initiate with tok-1 is refused, so each upload needs a refresh, and the refreshed
    // token is accepted.
    refused_authorization = "Bearer tok-1";
  }
  std::ofstream(library / "call.opus", std::ios::binary) << pattern(1000);
  const shell::Json args{{"filename", "call.opus"}, {"apiUrl", deployment::kApiBaseUrl}};
  const auto stored_refresh_token = [&] { return secrets->stored(auth::kCredentialService, auth::kRefreshTokenEntry); };

  // Cancelled while its refresh is held, and sent again at once: the second upload waits for the
  // refresh the first one left behind.
  idp.hold_refreshes();
  auto cancelled = start("upload_recording", args);
  ASSERT_TRUE(idp.wait_for_held_refresh());
  EXPECT_EQ(app.call("cancel_upload", {{"filename", "call.opus"}}), shell::Json(nullptr));
  ASSERT_TRUE(answered(cancelled));
  EXPECT_EQ(cancelled.get(), shell::Json("Upload Cancelled"));
  // Started after the first upload, so it sees only joins from the second one on.
  test::LogCapture logs;
  auto again = start("upload_recording", args);
  // Presenting "refresh-1" again instead would be refused, signing the user out.
  ASSERT_TRUE(test::wait_until(
      [&] { return logs.with_message(joining).size() == 1 || again.wait_for(0s) == std::future_status::ready; }));
  idp.release_refreshes();
  ASSERT_TRUE(answered(again));
  EXPECT_EQ(again.get(), shell::Json("Upload Completed"));
  // One presentation for two uploads: the second joined the refresh the cancelled one had started.
  EXPECT_EQ(idp.presented_refresh_tokens(), std::vector<std::string>{"refresh-1"});
  EXPECT_EQ(stored_refresh_token(), "refresh-2");
  // The page's refresh, later, presents the rotated token.
  const auto refreshed = app.call("refresh_access_token");
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ(stored_refresh_token(), "refresh-3");

  // An upload's refresh held, the session check and the page's refresh come meanwhile: one
  // request, whose session all three go on with.
  secrets->items[{std::string(auth::kCredentialService), std::string(auth::kAccessTokenEntry)}] = "tok-1";
  idp.hold_refreshes();
  const std::size_t joined = logs.with_message(joining).size();
  auto upload = start("upload_recording", args);
  ASSERT_TRUE(idp.wait_for_held_refresh());
  auto check = start("get_session", shell::Json::object());
  auto page_refresh = start("refresh_access_token", shell::Json::object());
  // Two more joins: the session check and the page's refresh both join the held upload refresh.
  ASSERT_TRUE(test::wait_until([&] { return logs.with_message(joining).size() == joined + 2; }));
  idp.release_refreshes();
  ASSERT_TRUE(answered(upload) && answered(check) && answered(page_refresh));
  EXPECT_EQ(upload.get(), shell::Json("Upload Completed"));
  const auto session = page_refresh.get();
  ASSERT_TRUE(session) << session.error();
  // The check and the page refresh report the same session from the one request.
  EXPECT_EQ(check.get(), session);
  EXPECT_EQ(stored_refresh_token(), "refresh-4");

  // Three presentations in the whole test, one for each refresh request that went out.
  EXPECT_EQ(idp.presented_refresh_tokens(), (std::vector<std::string>{"refresh-1", "refresh-2", "refresh-3"}));
  EXPECT_TRUE(app.events_named("force-logout").empty());
  set_upload_http_seam(std::nullopt);
}

TEST_F(Upload, cancel_with_six_blocks_held_answers_at_once_without_a_block_list) {
  // 20 MiB makes ten 2 MiB blocks. Every first attempt is held, yet only six arrive, so six at a
  // time are sent.
  const std::string name = write_recording("long call.opus", pattern(20 * kMiB));
  for (int i = 0; i < 10; ++i) blob->script(block_id(static_cast<std::uint32_t>(i)), 1, Answer::held());
  auto running = upload_async(name);
  ASSERT_TRUE(blob->wait_for_held(6));
  // A cancel for another name neither succeeds nor disturbs this upload.
  EXPECT_EQ(cancel_upload("other.opus"), std::unexpected("No active upload for 'other.opus'"));
  ASSERT_TRUE(cancel_upload(name));
  ASSERT_EQ(running.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(running.get(), "Upload Cancelled");
  EXPECT_EQ(blob->arrived().size(), 6u);
  EXPECT_TRUE(blob->block_lists().empty());
  // The cancelled upload deletes the upload it had created, exactly once.
  EXPECT_EQ(web_requests("DELETE").size(), 1u);
  EXPECT_EQ(cancel_upload(name), std::unexpected("No active upload for 'long call.opus'"));
}

TEST_F(Upload, cancel_during_a_retry_wait_answers_without_waiting_it_out) {
  const std::string name = write_recording("call.opus", pattern(1000));
  // One 503 gives exactly one retry wait, so the promise is set only once.
  blob->script(kId0, 1, Answer::status_of(503));
  std::promise<void> waiting;
  auto o = options();
  o.retry_wait = [&](std::chrono::milliseconds) {
    waiting.set_value();
    // Asks for an hour, so a result within the patience comes from the cancel ending the wait.
    return std::chrono::milliseconds(std::chrono::hours(1));
  };
  auto running = std::async(std::launch::async, [&] { return upload_recording(app, name, deployment::kApiBaseUrl, o); });
  ASSERT_EQ(waiting.get_future().wait_for(test::kPatience), std::future_status::ready);
  ASSERT_TRUE(cancel_upload(name));
  ASSERT_EQ(running.wait_for(test::kPatience), std::future_status::ready);
  EXPECT_EQ(running.get(), "Upload Cancelled");
  EXPECT_EQ(blob->arrived().size(), 1u);
}

TEST_F(Upload, a_refused_token_is_refreshed_once_then_the_user_is_signed_out) {
  struct Case {
    const char* name;
    std::deque<std::pair<int, std::string>> initiates;
    std::expected<void, std::string> refresh;
    std::deque<TokenRead> tokens;
    std::expected<std::string, std::string> answer;
    int refreshes, initiate_count, logouts;
  };
  const std::pair<int, std::string> k401{401, ""}, k500{500, "boom"};
  const std::string failed500 = "Initiate upload failed (500 Internal Server Error): boom";
  // For example, "401 twice" refreshes once, sends a second initiate, gets 401 again, and signs
  // out once. In "no token after the refresh", the read after the refresh gives nullopt, so it
  // fails without a second initiate or a sign-out.
  const Case cases[] = {
      {"401 twice", {k401, k401}, {}, {}, std::unexpected(kSessionExpired), 1, 2, 1},
      {"refresh refused", {k401}, std::unexpected("invalid_grant: No refresh token stored"), {},
       std::unexpected(kSessionExpired), 1, 1, 1},
      {"500 first", {k500}, {}, {}, std::unexpected(failed500), 0, 1, 0},
      {"401 then 500", {k401, k500}, {}, {}, std::unexpected(failed500), 1, 2, 1},
      {"no token after the refresh", {k401}, {}, {std::optional<std::string>("tok-1"), std::nullopt},
       std::unexpected("No auth token after refresh"), 1, 1, 0},
      {"401 then accepted with the new token", {k401}, {},
       {std::optional<std::string>("tok-1"), std::optional<std::string>("tok-2")}, "Upload Completed", 1, 2, 0},
      {"no token at all", {}, {}, {std::nullopt}, std::unexpected("No auth token available. Please log in again."),
       0, 0, 0},
  };
  const std::string name = write_recording("call.wav", pattern(1000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.clear_events();
    const std::size_t before = web_requests("POST").size();
    {
      std::lock_guard lock(mutex);
      initiate_answers = c.initiates;
      refresh_result = c.refresh;
      // Each read of the access token takes the next scripted value. With the queue empty, reads
      // give tok-1.
      token_reads = c.tokens;
      refreshes = 0;
    }
    EXPECT_EQ(upload(name), c.answer);
    EXPECT_EQ(refreshes, c.refreshes);
    const auto posts = web_requests("POST");
    EXPECT_EQ(posts.size() - before, static_cast<std::size_t>(c.initiate_count));
    const auto logouts = app.events_named("force-logout");
    EXPECT_EQ(logouts.size(), static_cast<std::size_t>(c.logouts));
    for (const auto& logout : logouts) EXPECT_TRUE(logout.payload.is_null());
    // Only "401 then accepted" succeeds, and its second initiate carries the second read, tok-2.
    if (c.answer) {
      EXPECT_EQ(posts.back().header("authorization"), "Bearer tok-2");
    }
    // No outcome, failure included, leaves the upload registered.
    EXPECT_EQ(cancel_upload(name), std::unexpected("No active upload for 'call.wav'"));
  }
}

TEST_F(Upload, only_the_configured_web_service_gets_the_token) {
  const std::string name = write_recording("call.opus", pattern(1000));
  // The wrong scheme, a lookalike host, another path, a bare host and an empty URL are each
  // refused before any request.
  for (const std::string api_url : {"http://app.zentri.io/api/zentri", "https://app.zentri.io.evil.test/api/zentri",
                                    "https://app.zentri.io/api/zentri/other", "https://app.zentri.io", ""}) {
    SCOPED_TRACE(api_url);
    const auto answer = upload(name, api_url);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("not the configured web service"), std::string::npos) << answer.error();
  }
  EXPECT_TRUE(web_received.empty());
}

TEST_F(Upload, empty_and_oversized_files) {
  const std::string empty = write_recording("empty.opus", "");
  // An empty file sends no blocks and no progress, only an empty block list.
  EXPECT_EQ(upload(empty), "Upload Completed");
  EXPECT_EQ(block_puts(), 0u);
  EXPECT_TRUE(progress().empty());
  ASSERT_EQ(blob->received().size(), 1u);
  EXPECT_EQ(blob->received()[0].body, R"(<?xml version="1.0" encoding="utf-8"?><BlockList></BlockList>)");

  const std::string huge = "huge.opus";
  std::ofstream(folder / huge).close();
  // A sparse file one byte over kMaxBlobBytes, refused before any request, so the store's count
  // stays at 1.
  ASSERT_EQ(::truncate((folder / huge).c_str(), static_cast<off_t>(kMaxBlobBytes + 1)), 0);
  EXPECT_EQ(upload(huge), std::unexpected("File too large for Azure block blob: 419430400001 bytes"));
  EXPECT_EQ(blob->received().size(), 1u);
}

TEST_F(Upload, a_file_growing_during_the_upload_is_sent_as_it_was_at_the_start) {
  const std::string bytes = pattern(3 * kMiB);
  const std::string name = write_recording("growing.wav", bytes);
  blob->script(kId0, 1, Answer::held());
  auto running = upload_async(name);
  ASSERT_TRUE(blob->wait_for_held(1));
  // 5 MiB are appended while block 0 is held. Only the 3 MiB present at the start go up, and
  // progress ends at 100% of those.
  std::ofstream(folder / name, std::ios::binary | std::ios::app) << pattern(5 * kMiB);
  // With no id, every held request is released.
  blob->release();
  EXPECT_EQ(running.get(), "Upload Completed");
  EXPECT_TRUE(blob->blob() == bytes);
  EXPECT_EQ(progress().back(), (Progress{3 * kMiB, 100}));
}

TEST_F(Upload, a_connection_that_goes_quiet_counts_as_a_transport_failure) {
  const std::string name = write_recording("call.opus", pattern(1000));
  blob->script(kId0, 1, Answer::held());
  auto o = options();
  // The held block moves no data for 1 s, so the upload treats it as a failed attempt. It waits
  // 1000 ms and retries, and the unscripted second attempt is accepted.
  o.http.stall_timeout = 1s;
  EXPECT_EQ(upload_recording(app, name, deployment::kApiBaseUrl, o), "Upload Completed");
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1000ms}));
  EXPECT_EQ(blob->arrived().size(), 2u);
}

TEST_F(Upload, the_commands_take_the_stored_token_and_the_library_folder) {
  const fs::path library = use_commands();
  const std::string bytes = pattern(3 * kMiB);
  std::ofstream(library / "call.opus", std::ios::binary) << bytes;
  const shell::Json args{{"filename", "call.opus"}, {"apiUrl", deployment::kApiBaseUrl}};

  EXPECT_EQ(app.call("upload_recording", args, "main", "", 30s), shell::Json("Upload Completed"));
  EXPECT_TRUE(blob->blob() == bytes);
  EXPECT_EQ(app.call("cancel_upload", {{"filename", "call.opus"}}),
            std::unexpected(shell::Json("No active upload for 'call.opus'")));
  // A name that climbs out of the library folder is refused.
  EXPECT_FALSE(app.call("upload_recording", {{"filename", "../call.opus"}, {"apiUrl", deployment::kApiBaseUrl}}));

  // No refresh token stored: the refresh fails without a request and the user is signed out.
  {
    std::lock_guard lock(mutex);
    initiate_answers = {{401, ""}};
  }
  // With no refresh token stored, the forced 401 ends in the session-expired error and one
  // sign-out.
  EXPECT_EQ(app.call("upload_recording", args, "main", "", 30s), std::unexpected(shell::Json(kSessionExpired)));
  EXPECT_EQ(app.events_named("force-logout").size(), 1u);

  // An empty backend holds no access token at all.
  auth::use_secret_backend(std::make_shared<test::FakeSecrets>());
  EXPECT_EQ(app.call("upload_recording", args),
            std::unexpected(shell::Json("No auth token available. Please log in again.")));
  set_upload_http_seam(std::nullopt);
}

TEST_F(Upload, the_status_decides_when_a_body_breaks_off) {
  struct Case {
    const char* name;
    std::deque<std::pair<int, std::string>> initiates;
    Answer block, block_list;
    std::expected<std::string, std::string> answer;
    int refreshes;
    std::size_t block_attempts;
  };
  const Answer accepted = Answer::status_of(201);
  // For example, a 401 whose body breaks off still triggers a refresh and a second initiate. A 201
  // block whose body breaks off counts as accepted, so one attempt is made and there is no retry
  // wait.
  const Case cases[] = {
      {"a 401 is refused token", {{401, kBrokenBody}}, accepted, accepted, "Upload Completed", 1, 1},
      {"a 500 initiate fails with its status", {{500, kBrokenBody}}, accepted, accepted,
       std::unexpected("Initiate upload failed (500 Internal Server Error): "), 0, 0},
      {"an accepted block is not sent again", {}, Answer::body_broken_off(201), accepted, "Upload Completed", 0, 1},
      {"an accepted block list commits", {}, accepted, Answer::body_broken_off(201), "Upload Completed", 0, 1},
      {"a refused block list fails with its status", {}, accepted, Answer::body_broken_off(409),
       std::unexpected("Azure Put Block List failed (409 Conflict): "), 0, 1},
  };
  const std::string name = write_recording("call.opus", pattern(1000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blob = std::make_unique<test::FakeBlobStore>();
    blob->script(kId0, 1, c.block);
    blob->block_list_answer(c.block_list);
    waits.clear();
    {
      std::lock_guard lock(mutex);
      initiate_answers = c.initiates;
      refresh_result = {};
      refreshes = 0;
    }
    EXPECT_EQ(upload(name), c.answer);
    EXPECT_EQ(refreshes, c.refreshes);
    EXPECT_EQ(blob->arrived().size(), c.block_attempts);
    EXPECT_TRUE(waits.empty());
  }
}

TEST_F(Upload, error_texts_hold_no_signed_address_and_at_most_512_bytes_of_a_body) {
  const std::string long_body(100000, 'x');
  // 512 characters of the body followed by an ellipsis.
  const std::string cut = std::string(512, 'x') + "\u2026";
  struct Case {
    const char* name;
    std::deque<std::pair<int, std::string>> initiates;
    Answer block, block_list;
    std::string failure;
  };
  const Answer accepted = Answer::status_of(201);
  const std::string url = blob->upload_url();
  // 26 characters precede the URL in {"id":"up-1","uploadUrl":", so a parser error at the end of
  // the cut answer falls at column 26 + url.size(). The quoted URL alone is url.size() + 2 long.
  const Case cases[] = {
      {"an initiate answer cut inside the address", {{200, R"({"id":"up-1","uploadUrl":")" + url}}, accepted, accepted,
       "Failed to parse initiate upload response: syntax error while parsing value - invalid string: missing closing "
       "quote at line 1 column " + std::to_string(26 + url.size())},
      {"an initiate answer that is the address alone", {{200, "\"" + url + "\""}}, accepted, accepted,
       "Failed to parse initiate upload response: invalid type: string, expected struct InitiateUploadResponse at "
       "line 1 column " + std::to_string(url.size() + 2)},
      {"a long initiate refusal", {{500, long_body}}, accepted, accepted,
       "Initiate upload failed (500 Internal Server Error): " + cut},
      {"a long block refusal", {}, Answer::status_of(404, long_body), accepted,
       "Azure Put Block failed (block 0 status 404 Not Found): " + cut},
      {"a long block list refusal", {}, accepted, Answer::status_of(400, long_body),
       "Azure Put Block List failed (400 Bad Request): " + cut},
  };
  const std::string name = write_recording("call.opus", pattern(1000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blob->script(kId0, 1, c.block);
    blob->block_list_answer(c.block_list);
    {
      std::lock_guard lock(mutex);
      initiate_answers = c.initiates;
    }
    const auto answer = upload(name);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.failure);
    // Replaced after each case rather than before, so the first case runs against the store whose
    // url was captured above.
    blob = std::make_unique<test::FakeBlobStore>();
  }
}

TEST_F(Upload, only_a_regular_file_is_sent_whatever_stood_there_at_the_check) {
  // The access check has passed; then a link to another file, or a named pipe, takes the name.
  const fs::path private_file = test::make_temp_dir("elsewhere") / "private.txt";
  std::ofstream(private_file) << "PRIVATE CONTENT";
  // The link and the pipe stand where recordings are looked up, as if swapped in after the check.
  fs::create_symlink(private_file, folder / "late.opus");
  ASSERT_TRUE(test::make_named_pipe(folder / "pipe.opus"));
  const std::pair<std::string, std::string> cases[] = {
      {"late.opus", "Too many levels of symbolic links (os error 40)"},
      {"pipe.opus", "not a regular file"},
  };
  for (const auto& [name, cause] : cases) {
    SCOPED_TRACE(name);
    auto running = upload_async(name);
    ASSERT_TRUE(test::answered_without_a_writer(running, folder / name));
    EXPECT_EQ(running.get(), std::unexpected("Failed to open file '" + (folder / name).string() + "': " + cause));
  }
  // Neither case reached the store.
  EXPECT_TRUE(blob->received().empty());
}

TEST_F(Upload, cancel_and_the_listing_answer_while_uploads_and_a_sign_in_wait) {
  // Two runtime threads, as on a two-core laptop: eight uploads held by the store and a sign-in
  // waiting for its callback would take them all, if a wait held one.
  app.set_runtime_threads(2);
  const fs::path library = use_commands();
  std::vector<std::future<shell::InvokeResult>> uploads;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "call-" + std::to_string(i) + ".opus";
    std::ofstream(library / name, std::ios::binary) << pattern(1000);
    // Each upload's single block has id kId0, so attempts 1 to 8 of that id are held, one per
    // upload.
    blob->script(kId0, i + 1, Answer::held());
    uploads.push_back(start("upload_recording", {{"filename", name}, {"apiUrl", deployment::kApiBaseUrl}}));
  }
  auto login = start("login", shell::Json::object());
  EXPECT_TRUE(blob->wait_for_held(8));
  // The login is waiting on its sign-in window.
  EXPECT_TRUE(app.run_until([&] { return app.has_window("auth-login"); }));

  // The page's calls are answered while all of that waits (an unanswered one fails after the
  // test's patience).
  EXPECT_EQ(app.call("cancel_upload", {{"filename", "call-0.opus"}}), shell::Json(nullptr));
  const auto listing = app.call("get_recordings");
  ASSERT_TRUE(listing) << listing.error();
  // The listing has all eight recordings while their uploads are held.
  EXPECT_EQ(listing->size(), 8u);
  EXPECT_EQ(app.call("cancel_upload", {{"filename", "other.opus"}}),
            std::unexpected(shell::Json("No active upload for 'other.opus'")));

  ASSERT_TRUE(answered(uploads[0]));
  EXPECT_EQ(uploads[0].get(), shell::Json("Upload Cancelled"));
  // Releases every held block, so the seven uploads left complete.
  blob->release();
  for (std::size_t i = 1; i < uploads.size(); ++i) {
    ASSERT_TRUE(answered(uploads[i]));
    EXPECT_EQ(uploads[i].get(), shell::Json("Upload Completed")) << i;
  }
  // Cancelling the login ends the call still waiting on the sign-in window.
  EXPECT_EQ(app.call("cancel_login"), shell::Json(nullptr));
  ASSERT_TRUE(answered(login));
  EXPECT_EQ(login.get(), std::unexpected(shell::Json("Login cancelled")));
  set_upload_http_seam(std::nullopt);
}

}  // namespace
}  // namespace orvel::library
