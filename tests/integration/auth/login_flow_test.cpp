// The sign-in flow on the headless shell, driven through the dispatcher: the authorise URL, the
// callback caught by the window's navigation handler, cancellation, overlapping sign-ins.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "app/dispatcher.h"
#include "auth/login_flow.h"
#include "auth/login_request.h"
#include "auth_fixture.h"
#include "deployment.h"

namespace orvel::test {
namespace {

using shell::Json;
// Short name for the login window's label.
constexpr std::string_view kWindow = auth::kLoginWindow;

TEST(LoginRequest, pkce_challenge_matches_the_rfc_7636_example) {
  // The standard PKCE example checks that the challenge is the S256 base64url digest of the
  // verifier. The random draw is checked only for charset, length and that two draws differ.
  EXPECT_EQ(auth::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string drawn = auth::random_alphanumeric(64);
  EXPECT_TRUE(std::regex_match(drawn, std::regex("[A-Za-z0-9]{64}"))) << drawn;
  EXPECT_NE(drawn, auth::random_alphanumeric(64));
}

TEST(LoginRequest, callback_urls_are_judged_by_their_last_state_and_code) {
  struct Case {
    const char* url;
    std::string answer;  // the code, or the error text
  };
  // These cases show that a missing state is reported before a missing code, that the comparison
  // is case-sensitive and made after percent-decoding (S%31 matches S1), and that later duplicates
  // win. They also show that + decodes to a space and that a malformed escape is left as it is.
  const std::vector<Case> cases = {
      {"orvel://callback?code=c", "No state parameter in callback URL"},
      {"orvel://callback?code=c&state=WRONG", "State mismatch: expected 'S1', got 'WRONG'"},
      {"orvel://callback?code=c&state=s1", "State mismatch: expected 'S1', got 's1'"},
      {"orvel://callback?state=S1&error=access_denied&error_description=no", "No authorization code in callback URL"},
      {"orvel://callback?state=X&code=c1&state=S1&code=c2", "c2"},
      {"orvel://callback/any/path?code=a%2Bb+c%3D&state=S1", "a+b c="},
      {"orvel://callback?code=%zz%4&state=S1", "%zz%4"},
      {"orvel://callback?code=c&state=S%31", "c"},
      {"no scheme", "Invalid callback URL: "},
  };
  for (const auto& c : cases) {
    auto code = auth::code_from_callback(c.url, "S1");
    const std::string got = code ? *code : code.error();
    // An answer ending in ": " is matched as a prefix, because the parser's own message follows
    // it.
    EXPECT_TRUE(c.answer.ends_with(": ") ? got.starts_with(c.answer) : got == c.answer) << c.url << " -> " << got;
  }
}

class LoginFlow : public AuthFixture {
 protected:
  LoginFlow() {
    app_.manage_new<auth::LoginState>();
    // Routes invoked commands through the app dispatcher, so "login" and "cancel_login" reach the
    // auth handlers.
    app_.set_command_handler(app::invoke_handler);
  }

  // Starts a command without waiting for its answer.
  std::shared_future<shell::InvokeResult> start(const std::string& command, Json args = Json::object()) {
    // The promise is held in a shared_ptr because the callback is copyable. The shared_future lets
    // finish() read the answer.
    auto answer = std::make_shared<std::promise<shell::InvokeResult>>();
    std::shared_future<shell::InvokeResult> result = answer->get_future().share();
    app_.handle_invoke(shell::Invoke{command, std::move(args), std::nullopt, "main"},
                       [this, answer](shell::InvokeResult r) {
                         answer->set_value(std::move(r));
                         // Posting an empty task wakes run_until, so it re-checks the future at
                         // once.
                         app_.run_on_main([] {});  // wakes the test's loop
                       });
    return result;
  }

  shell::InvokeResult finish(const std::shared_future<shell::InvokeResult>& answer) {
    // wait_for with zero only polls, while run_until drives the app's loop between polls.
    EXPECT_TRUE(app_.run_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    return answer.get();
  }

  // The window's URL once it has opened.
  std::string window_url() {
    EXPECT_TRUE(app_.run_until([&] { return app_.has_window(kWindow); }));
    // Falls back to an empty URL rather than failing if the window is gone by now.
    return app_.window_config(kWindow).value_or(shell::WindowConfig{}).url;
  }

  static std::string query_value(const std::string& url, const std::string& name) {
    std::smatch match;
    // Takes the first match and returns the value still percent-encoded.
    if (!std::regex_search(url, match, std::regex("[?&]" + name + "=([^&]*)"))) return {};
    return match[1];
  }
};

TEST_F(LoginFlow, the_authorise_url_is_fixed_but_for_state_challenge_and_prompt) {
  auth::IdentityProviderSeam seam = idp_.seam();
  // With the origin cleared, the URL is built from the deployment's domain, so it can be compared
  // with base.
  seam.authorize_origin.clear();  // the compiled-in origin
  auth::set_identity_provider_seam(seam);
  const std::string base = std::string("https://") + deployment::kAuthDomain + "/authorize?client_id=" +
                           deployment::kAuthClientId +
                           "&redirect_uri=orvel%3A%2F%2Fcallback&response_type=code"
                           "&scope=openid%20profile%20email%20offline_access";
  const std::string tail = "&state=STATE&code_challenge=CHALLENGE&code_challenge_method=S256&audience=" +
                           platform::percent_encode(deployment::kAuthAudience);
  // Checks that colon and slash are escaped, since the audience in tail depends on it.
  EXPECT_EQ(platform::percent_encode("https://app.zentri.io/api/zentri/"), "https%3A%2F%2Fapp.zentri.io%2Fapi%2Fzentri%2F");

  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), ""},
      {Json{{"forcePrompt", nullptr}}, ""},
      {Json{{"forcePrompt", false}}, ""},
      {Json{{"forcePrompt", true}}, "&prompt=login"},
  };
  // Only forcePrompt true adds prompt=login, between the scope and the state. Each round cancels
  // and waits for the window to close, so the next round starts clean.
  for (const auto& [args, prompt] : cases) {
    auto answer = start("login", args);
    std::string url = window_url();
    // The state is 16 alphanumerics. The challenge is 43 base64url characters: a 32-byte SHA-256
    // digest without padding.
    url = std::regex_replace(url, std::regex("&state=[A-Za-z0-9]{16}&"), "&state=STATE&");
    url = std::regex_replace(url, std::regex("&code_challenge=[A-Za-z0-9_-]{43}&"), "&code_challenge=CHALLENGE&");
    EXPECT_EQ(url, base + prompt + tail) << args.dump();
    const auto config = app_.window_config(kWindow);
    EXPECT_EQ(config->title, "Sign in \u2014 Orvel");
    EXPECT_EQ(std::make_pair(config->width, config->height), std::make_pair(500, 700));

    // cancel_login answers null at once, while the pending login fails with "Login cancelled".
    EXPECT_EQ(app_.call("cancel_login"), shell::InvokeResult(Json(nullptr)));
    EXPECT_EQ(finish(answer), shell::InvokeResult(std::unexpected(Json("Login cancelled"))));
    EXPECT_TRUE(app_.run_until([&] { return !app_.has_window(kWindow); }));
  }
}

TEST_F(LoginFlow, the_callback_caught_in_the_window_is_exchanged_and_stored) {
  auto answer = start("login");
  const std::string url = window_url();
  const std::string state = query_value(url, "state");
  // Navigations elsewhere load; the callback never does.
  EXPECT_TRUE(app_.page_navigates(kWindow, "https://auth.example.com/u/login?state=x"));
  EXPECT_FALSE(app_.page_navigates(kWindow, "orvel://callback?code=the%20code&state=" + state));

  auto session = finish(answer);
  ASSERT_TRUE(session) << session.error().dump();
  EXPECT_EQ((*session)["user"]["name"], "Ada Lovelace");
  EXPECT_FALSE(app_.has_window(kWindow));

  const auto received = idp_.received();
  ASSERT_EQ(received.size(), 1u);
  std::smatch form;
  // The code that arrived as "the%20code" is sent form-encoded as "the+code", along with a
  // 64-character verifier.
  ASSERT_TRUE(std::regex_match(received[0].body, form,
                               std::regex(std::string("client_id=") + deployment::kAuthClientId +
                                          "&grant_type=authorization_code&code=the\\+code"
                                          "&redirect_uri=orvel%3A%2F%2Fcallback&code_verifier=([A-Za-z0-9]{64})")))
      << received[0].body;
  // The verifier sent in the exchange must hash to the challenge in the window URL, which proves
  // it is the same pair.
  EXPECT_EQ(auth::code_challenge(form[1].str()), query_value(url, "code_challenge"));
  EXPECT_NE(stored(auth::kAccessTokenEntry), std::nullopt);
  EXPECT_EQ(stored(auth::kRefreshTokenEntry), "refresh-1");
  EXPECT_EQ(stored(auth::kUserEntry), auth::serialize_user(auth::user_from_claims(FakeIdentityProvider::id_claims())));

  // A callback with nobody waiting is only cancelled.
  ASSERT_TRUE(app_.create_window(shell::make_window_config("other")));
  // With no sign-in pending, the handler still blocks the callback URL.
  EXPECT_FALSE(auth::on_login_navigation(*app_.try_state<auth::LoginState>(), 0, "orvel://callback?code=c&state=s"));
}

TEST_F(LoginFlow, a_bad_callback_fails_after_the_window_closed_and_stores_nothing) {
  auto answer = start("login");
  window_url();
  EXPECT_FALSE(app_.page_navigates(kWindow, "orvel://callback?code=c&state=forged"));
  auto failed = finish(answer);
  ASSERT_FALSE(failed);
  // The state check fails before any token request, so nothing is posted and no entry is written.
  EXPECT_TRUE(failed.error().get<std::string>().starts_with("State mismatch: expected '")) << failed.error().dump();
  EXPECT_TRUE(app_.run_until([&] { return !app_.has_window(kWindow); }));
  EXPECT_TRUE(idp_.received().empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"-", "-", "-"}));
}

TEST_F(LoginFlow, closing_the_window_cancels_its_sign_in) {
  auto answer = start("login");
  window_url();
  EXPECT_TRUE(app_.request_close(kWindow));
  EXPECT_EQ(finish(answer), shell::InvokeResult(std::unexpected(Json("Login cancelled"))));
}

TEST_F(LoginFlow, a_second_sign_in_replaces_the_first_and_survives_its_window_closing_and_late_callback) {
  auto first = start("login");
  const std::string first_state = query_value(window_url(), "state");
  // The first window's handler is kept, so it can be called after that window is gone.
  const auto first_navigation = app_.window_config(kWindow)->on_navigation;
  auto second = start("login");
  // Starting a second sign-in cancels the first one.
  EXPECT_EQ(finish(first), shell::InvokeResult(std::unexpected(Json("Login cancelled"))));
  // The second window opens once the first is gone; the first's destroyed event left it alone.
  EXPECT_TRUE(app_.run_until([&] {
    return app_.has_window(kWindow) && query_value(app_.window_config(kWindow)->url, "state") != first_state;
  }));
  const std::string second_state = query_value(app_.window_config(kWindow)->url, "state");
  // The first window's late callback is swallowed, and leaves the second sign-in waiting.
  EXPECT_FALSE(first_navigation("orvel://callback?code=old&state=" + first_state));
  EXPECT_FALSE(app_.page_navigates(kWindow, "orvel://callback?code=c&state=" + second_state));
  auto session = finish(second);
  EXPECT_TRUE(session) << session.error().dump();
}

}  // namespace
}  // namespace orvel::test
