// check_for_update against a local HTTPS stand-in for the maker's web host, reached through the
// HTTP client's seam with the real host name and certificate checks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/update_check.h"
#include "deployment.h"
#include "fakes/https_server.h"

namespace orvel::app {
namespace {

using namespace std::chrono_literals;

// The path check_for_update asks for on the web host; the first test ties it to
// deployment::kUpdateUrl, so a change to either one shows up there.
constexpr const char* kPath = "/orvel-desktop-recorder/latest-version.txt";

// Each test registers its own handler for kPath on the fake HTTPS server, then runs
// check_for_update with options() pointing the client at that server.
class UpdateCheck : public testing::Test {
 protected:
  std::atomic<bool> released{false};  // before the server: stalled handlers read it while it stops
  test::FakeHttpsServer web{{"app.zentri.io"}};

  // The destructor body runs before any member is destroyed, so stalled handlers see released and
  // return before web shuts down and joins them; without this, teardown would wait until
  // wait_until gives up.
  ~UpdateCheck() override { released = true; }

  // Starts from the defaults and swaps in only the fake server's CA file and connect_to mapping,
  // so the request still names the real host and its certificate is checked against the test
  // authority.
  UpdateCheckOptions options() {
    UpdateCheckOptions o = default_update_check_options();
    o.running_version = "0.5.3";  // the cases below are newer, equal or older than this one
    o.http.ca_file = web.client_options().ca_file;
    o.http.connect_to = web.client_options().connect_to;
    return o;
  }

  // body and status are captured by value, so the handler stays valid after serve returns; a later
  // call for the same path registers another handler.
  void serve(std::string body, int status = 200) {
    web.server().Get(kPath, [body, status](const httplib::Request&, httplib::Response& response) {
      response.status = status;
      response.set_content(body, "text/plain");
    });
  }

  // Holds the handler until the test ends (or gives up waiting).
  void stall() { test::wait_until([&] { return released.load(); }); }
};

TEST_F(UpdateCheck, fetches_the_fixed_path_on_the_build_host_over_https) {
  EXPECT_EQ(std::string(deployment::kUpdateUrl), std::string("https://") + deployment::kWebHost + kPath);
  serve("0.5.4\n");
  auto answer = check_for_update(options());
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, std::optional<std::string>("0.5.4"));
  const auto requests = web.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The Host header carries the real name, while the empty Authorization value shows the check
  // sends no credentials.
  EXPECT_EQ(requests[0].header("Host"), "app.zentri.io");
  EXPECT_EQ(requests[0].header("Authorization"), "");
}

TEST_F(UpdateCheck, answers_the_remote_version_only_when_it_is_newer) {
  struct Case {
    const char* body;
    std::optional<std::string> answer;
  };
  // Against the running 0.5.3, only a strictly newer version is answered: 0.5.3-rc.1 is a
  // prerelease and orders below 0.5.3, and surrounding spaces, tabs and line ends are trimmed
  // first.
  const Case cases[] = {
      {"0.5.4\n", "0.5.4"},
      {"0.5.3", std::nullopt},
      {"0.5.2", std::nullopt},
      {"  \t0.6.0-beta.1\r\n\n", "0.6.0-beta.1"},
      {"0.5.3-rc.1", std::nullopt},
      {"1.2.3+build.7", "1.2.3+build.7"},
      {"0.5.3+build.1", "0.5.3+build.1"},  // build metadata orders after the bare version
  };
  std::string body;
  // One handler reads body by reference, so each loop pass changes what the next check receives
  // without registering again.
  web.server().Get(kPath, [&body](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "text/plain");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    body = c.body;
    auto answer = check_for_update(options());
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
}

TEST_F(UpdateCheck, refuses_versions_that_are_not_strict_semver) {
  std::string body;
  web.server().Get(kPath, [&body](const httplib::Request&, httplib::Response& response) {
    response.set_content(body, "text/plain");
  });
  // Each fails strict semver: a v prefix, only two parts, a leading zero, no text, an embedded
  // space.
  for (const char* text : {"v0.6.0", "0.6", "01.2.3", "", "0.6.0 beta"}) {
    SCOPED_TRACE(text);
    body = text;
    auto answer = check_for_update(options());
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("Can't parse semver information: ")) << answer.error();
  }
  // The leading-zero case also pins the whole error text, not just its prefix.
  body = "01.2.3";
  EXPECT_EQ(check_for_update(options()).error(),
            "Can't parse semver information: invalid leading zero in major version number");
}

TEST_F(UpdateCheck, a_status_outside_2xx_fails_with_its_reason_phrase) {
  serve("gone", 404);
  // The error carries both the status code and its reason phrase.
  EXPECT_EQ(check_for_update(options()).error(), "unexpected status: 404 Not Found");
}

TEST_F(UpdateCheck, a_server_stalling_before_the_head_is_a_request_error) {
  web.server().Get(kPath, [this](const httplib::Request&, httplib::Response& response) {
    stall();
    response.set_content("0.9.0", "text/plain");
  });
  auto o = options();
  // The handler holds until the fixture ends or the patience runs out, so only the 300 ms total
  // time-out can end the call early.
  o.http.total_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto answer = check_for_update(o);
  // The handler stalls for the whole patience: an answer before half of it came from the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::kPatience / 2);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("request error: Timeout was reached")) << answer.error();
}

TEST_F(UpdateCheck, a_server_stalling_after_the_head_is_a_read_error) {
  web.server().Get(kPath, [this](const httplib::Request&, httplib::Response& response) {
    // The status line and headers go out, then "0." is written before the stall, so the time-out
    // strikes while the body is read and the error is a read error rather than a request error.
    response.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
      sink.write("0.", 2);
      stall();
      sink.done();
      return true;
    });
  });
  auto o = options();
  o.http.total_timeout = 300ms;
  auto answer = check_for_update(o);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("read text error: Timeout was reached")) << answer.error();
}

TEST_F(UpdateCheck, a_certificate_from_an_unknown_authority_is_refused) {
  serve("9.9.9");
  // A second set of certificates for the same name, signed by another authority; trusting only
  // that one fails the handshake before any request reaches the server, hence the empty request
  // log.
  test::TestCertificates other({"app.zentri.io"});
  auto o = options();
  o.http.ca_file = other.ca_file();
  auto answer = check_for_update(o);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("request error: ")) << answer.error();
  EXPECT_NE(answer.error().find("certificate"), std::string::npos) << answer.error();
  EXPECT_TRUE(web.requests().empty());
}

TEST_F(UpdateCheck, a_redirect_from_https_to_http_is_refused) {
  // A plain server that would answer for the host, were the redirect followed.
  httplib::Server plain;
  plain.Get(kPath, [](const httplib::Request&, httplib::Response& response) { response.set_content("9.9.9", "text/plain"); });
  // An ephemeral loopback port; the connect_to entry below maps the host's port 80 to it, so the
  // http target of the redirect would really be reachable.
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { plain.listen_after_bind(); });
  web.server().Get(kPath, [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(std::string("http://app.zentri.io") + kPath);
  });
  auto o = options();
  o.http.connect_to.push_back("app.zentri.io:80:127.0.0.1:" + std::to_string(plain_port));
  auto answer = check_for_update(o);
  // Stopped and joined before the asserts: an ASSERT returns early, and a still joinable
  // std::thread being destroyed calls std::terminate.
  plain.stop();
  serving.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "request error: redirect from https to another protocol refused");
}

TEST_F(UpdateCheck, a_body_past_the_cap_is_a_read_error) {
  // 4096 bytes against a cap of 1024 fail while reading; with the cap at exactly 4096 the body is
  // read whole and fails only at parsing, so a body equal to the cap is accepted.
  serve(std::string(4096, '9'));
  auto o = options();
  o.http.max_body_bytes = 1024;
  EXPECT_EQ(check_for_update(o).error(), "read text error: response body larger than 1024 bytes");
  o.http.max_body_bytes = 4096;
  EXPECT_TRUE(check_for_update(o).error().starts_with("Can't parse semver information"));
}

TEST_F(UpdateCheck, a_missing_ca_file_is_a_client_build_error) {
  auto o = options();
  o.http.ca_file = "/nonexistent/ca.pem";
  // The CA file is checked while the client is built, before any connection is tried.
  EXPECT_EQ(check_for_update(o).error(), "client build error: CA file '/nonexistent/ca.pem' does not exist");
}

}  // namespace
}  // namespace orvel::app
