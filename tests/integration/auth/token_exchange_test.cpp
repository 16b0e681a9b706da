// The token endpoint's answers as the refresh reads and stores them, the revocation and the
// sign-out, against the local identity provider; and the pure readers beneath them.
#include <gtest/gtest.h>

#include <future>

#include "../../unit/audio/log_capture.h"
#include "auth/jwt.h"
#include "auth/session.h"
#include "auth/session_check.h"
#include "auth/session_refresh.h"
#include "auth_fixture.h"
#include "deployment.h"
#include "support/wait.h"

namespace orvel::test {
namespace {

using nlohmann::json;

// The client ID that every expected request body below starts with.
const std::string kClient = deployment::kAuthClientId;
// An unsigned access token whose exp 2000 and iat 1000 come back as "expiresAt":2000 and
// "issuedAt":1000 in every accepted session below.
const std::string kAccess = unsigned_token(R"({"exp":2000,"iat":1000})");
// When a refresh is accepted, these ID claims become the user kAdaJson in the session and in the
// stored user entry.
const std::string kId = unsigned_token(FakeIdentityProvider::id_claims().dump());
const std::string kAdaJson =
    R"({"id":"auth0|user-1","name":"Ada Lovelace","email":"ada@example.com","picture":"https://example.com/ada.png","roles":[],"emailVerified":true})";
// What an ID token with the payload {} yields: every string empty, no roles, and emailVerified
// false.
const std::string kEmptyUserJson = R"({"id":"","name":"","email":"","picture":"","roles":[],"emailVerified":false})";

class TokenExchange : public AuthFixture {
 protected:
  // The refresh token holds '/', ' ' and '+' so that the form encoding is checked: it must go out
  // as old%2Frefresh+%2B1.
  void store_old_session() {
    store(auth::kAccessTokenEntry, "old-access");
    store(auth::kRefreshTokenEntry, "old/refresh +1");
    store(auth::kUserEntry, "old-user");
  }
};

struct TokenCase {
  const char* name;
  int status;
  std::string body;
  std::string answer;  // the session's JSON, or the start of the error text
  // The store's three entries after the refresh, in the order access token, refresh token, user,
  // which is how entries() is compared.
  std::vector<std::string> entries_after;
};

TEST_F(TokenExchange, each_token_answer_is_read_and_stored_or_refused_leaving_the_store_alone) {
  // The store exactly as store_old_session leaves it. Every refused answer expects this, so a
  // failed refresh writes no entry at all.
  const std::vector<std::string> untouched = {"old-access", "old/refresh +1", "old-user"};
  // Rules these cases pin down. A missing or null refresh_token keeps the stored one, and only a
  // string replaces it. Extra members are ignored, but a duplicated member is refused. exp written
  // as 2000.0 counts as missing. A padded payload is refused. An error body is cut to 512
  // characters plus an ellipsis.
  const std::vector<TokenCase> cases = {
      {"minimal", 200, json{{"access_token", kAccess}, {"id_token", kId}}.dump(),
       R"({"user":)" + kAdaJson + R"(,"expiresAt":2000,"issuedAt":1000})", {kAccess, "old/refresh +1", kAdaJson}},
      {"refresh token null", 200, json{{"access_token", kAccess}, {"id_token", kId}, {"refresh_token", nullptr}}.dump(),
       R"({"user":)" + kAdaJson + R"(,"expiresAt":2000,"issuedAt":1000})", {kAccess, "old/refresh +1", kAdaJson}},
      {"rotated, with other members", 200,
       json{{"token_type", "Bearer"}, {"access_token", kAccess}, {"expires_in", 86400}, {"id_token", kId},
            {"refresh_token", "new-refresh"}, {"scope", json::array()}}
           .dump(),
       R"({"user":)" + kAdaJson + R"(,"expiresAt":2000,"issuedAt":1000})", {kAccess, "new-refresh", kAdaJson}},
      {"no ID token", 200, json{{"access_token", kAccess}}.dump(),
       "Failed to parse token response: missing field `id_token`", untouched},
      {"400 with an empty body", 400, "", "Token request failed: ", untouched},
      {"400 with a long body, cut for the log", 400, std::string(100000, 'x'),
       "Token request failed: " + std::string(512, 'x') + "\u2026", untouched},
      {"403 with the provider's error", 403, R"({"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})",
       R"(Token request failed: {"error":"invalid_grant","error_description":"Unknown or invalid refresh token."})", untouched},
      {"exp 2000.0", 200, json{{"access_token", unsigned_token(R"({"exp":2000.0,"iat":1000})")}, {"id_token", kId}}.dump(),
       "Missing exp claim in access token", untouched},
      {"no iat", 200, json{{"access_token", unsigned_token(R"({"exp":2000})")}, {"id_token", kId}}.dump(),
       "Missing iat claim in access token", untouched},
      {"a duplicated member", 200,
       R"({"access_token":")" + kAccess + R"(","id_token":")" + kId + R"(","access_token":")" + kAccess + R"("})",
       "Failed to parse token response: duplicate field `access_token`", untouched},
      {"payload with padding", 200,
       json{{"access_token", "e30.eyJleHAiOjIwMDAsImlhdCI6MTAwMH0=.sig"}, {"id_token", kId}}.dump(),
       "Failed to decode JWT payload: invalid symbol '=' at offset 31", untouched},
      {"empty-object ID payload", 200, json{{"access_token", kAccess}, {"id_token", "e30.e30.sig"}}.dump(),
       R"({"user":)" + kEmptyUserJson + R"(,"expiresAt":2000,"issuedAt":1000})",
       {kAccess, "old/refresh +1", kEmptyUserJson}},
      {"a body cut short inside a token", 200, R"({"access_token":"secret-access)",
       "Failed to parse token response: syntax error while parsing value - invalid string: missing closing quote at line 1 column",
       untouched},
  };
  // Percent-encoding of the stored refresh token: '/' becomes %2F, the space becomes '+', and '+'
  // becomes %2B.
  const std::string form = "client_id=" + kClient + "&grant_type=refresh_token&refresh_token=old%2Frefresh+%2B1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the old session, because an accepted case overwrites entries
    // that the next case checks.
    store_old_session();
    // The provider's log of received requests grows across cases, so the count is taken relative
    // to this point.
    const auto before = idp_.received().size();
    idp_.answer_token({c.status, c.body});

    auto session = auth::refresh_session(app_);

    // A 400 error must match exactly, which checks both the 512-character cut and that nothing
    // follows an empty body. Other errors are matched only by their start, since parse messages go
    // on to give a position.
    if (session) EXPECT_EQ(auth::serialize_auth_session(*session), c.answer);
    else EXPECT_TRUE(session.error().starts_with(c.answer) && (c.status != 400 || session.error() == c.answer))
        << session.error();
    if (!session) {
      // The truncated case's body contains "secret-access"; no error text may quote any part of
      // the answer it failed on.
      EXPECT_EQ(session.error().find("secret"), std::string::npos) << session.error();
    }
    // The refresh succeeds exactly when the expected answer is session JSON, not error text.
    EXPECT_EQ(session.has_value(), c.answer.starts_with("{"));
    EXPECT_EQ(entries(), c.entries_after);
    const auto received = idp_.received();
    // Every case, whether accepted or refused, sends exactly one token request.
    ASSERT_EQ(received.size(), before + 1);
    EXPECT_EQ(received.back().path, "/oauth/token");
    EXPECT_EQ(received.back().body, form);
  }
}

TEST_F(TokenExchange, without_a_stored_refresh_token_nothing_is_sent) {
  // Nothing has been stored yet, so the refresh must fail before any network use.
  auto session = auth::refresh_session(app_);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "invalid_grant: No refresh token stored");
  // The provider received nothing.
  EXPECT_TRUE(idp_.received().empty());
}

TEST_F(TokenExchange, revocation_sends_the_stored_token_and_never_touches_the_store) {
  // Nothing stored: nothing sent.
  EXPECT_TRUE(auth::revoke_refresh_token(app_));
  EXPECT_TRUE(idp_.received().empty());

  store_old_session();
  // Revocation counts a 400 as success too: an error status from the provider does not fail it.
  for (int status : {200, 400}) {
    idp_.answer_revoke({status, ""});
    EXPECT_TRUE(auth::revoke_refresh_token(app_)) << status;
  }
  const auto received = idp_.received();
  // Two requests only, because the first call, made with nothing stored, sent none.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].path, "/oauth/revoke");
  EXPECT_EQ(received[0].body, "client_id=" + kClient + "&token=old%2Frefresh+%2B1");
  // Revoking leaves all three entries in place; clearing them is session_delete's job.
  EXPECT_EQ(entries(), (std::vector<std::string>{"old-access", "old/refresh +1", "old-user"}));

  // Nobody listening.
  auth::IdentityProviderSeam closed = idp_.seam();
  // Routes the provider's host on port 443 to port 1 on loopback, so the connection itself fails.
  // Unlike an error status, that is a revocation failure.
  closed.http.connect_to = {std::string(deployment::kAuthDomain) + ":443:127.0.0.1:1"};
  auth::set_identity_provider_seam(closed);
  auto refused = auth::revoke_refresh_token(app_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();
}

TEST_F(TokenExchange, after_sign_out_a_refresh_fails_without_a_request) {
  store_old_session();
  ASSERT_TRUE(auth::revoke_refresh_token(app_));
  ASSERT_TRUE(auth::session_delete(app_));
  // "-" marks an absent entry: the sign-out removed all three.
  EXPECT_EQ(entries(), (std::vector<std::string>{"-", "-", "-"}));
  EXPECT_TRUE(auth::session_delete(app_));  // nothing left to delete is fine

  auto session = auth::refresh_session(app_);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "invalid_grant: No refresh token stored");
  // The failed refresh did not reach the token endpoint.
  EXPECT_EQ(idp_.count("/oauth/token"), 0u);
}

TEST_F(TokenExchange, a_sign_out_during_a_refresh_revokes_the_token_it_brought_and_leaves_nothing_stored) {
  using namespace std::chrono_literals;
  store_old_session();
  // The provider answers a refresh that presents this token with a new one, which is "refresh-2"
  // as the revoke below shows.
  idp_.rotate_refresh_tokens("old/refresh +1");
  // Token requests are held at the provider until release_refreshes, which keeps the refresh in
  // flight while the sign-out starts.
  idp_.hold_refreshes();
  LogCapture logs;
  auto refresh = std::async(std::launch::async, [&] { return auth::refresh_session(app_); });
  ASSERT_TRUE(idp_.wait_for_held_refresh());
  auto sign_out = std::async(std::launch::async, [&] {
    const auto revoked = auth::revoke_refresh_token(app_);
    return revoked && auth::session_delete(app_);
  });
  // Waits until the sign-out has either logged that it joins the running refresh or has already
  // finished, so the release below cannot come before it.
  ASSERT_TRUE(wait_until([&] {
    return logs.with_message("[AUTH] Token refresh already in progress, joining it").size() == 1 ||
           sign_out.wait_for(0s) == std::future_status::ready;
  }));
  idp_.release_refreshes();
  EXPECT_TRUE(refresh.get());
  EXPECT_TRUE(sign_out.get());
  const auto received = idp_.received();
  // One token request and one revoke, with no second refresh.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].path, "/oauth/revoke");
  // The revoke carries the token the held refresh brought back, not the old one, so the rotated
  // token does not stay valid.
  EXPECT_EQ(received[1].body, "client_id=" + kClient + "&token=refresh-2");
  // The refresh's writes do not outlive the sign-out that joined it.
  EXPECT_EQ(entries(), (std::vector<std::string>{"-", "-", "-"}));
}

TEST_F(TokenExchange, a_refresh_asked_for_during_a_sign_out_waits_for_it_and_fails_without_a_request) {
  using namespace std::chrono_literals;
  store_old_session();
  idp_.rotate_refresh_tokens("old/refresh +1");
  idp_.hold_revokes();
  LogCapture logs;
  auto sign_out = std::async(std::launch::async, [&] {
    const auto revoked = auth::revoke_refresh_token(app_);
    return revoked && auth::session_delete(app_);
  });
  ASSERT_TRUE(idp_.wait_for_held_refresh());
  auto refresh = std::async(std::launch::async, [&] { return auth::refresh_session(app_); });
  ASSERT_TRUE(wait_until([&] {
    return logs.with_message("[AUTH] Token refresh already in progress, joining it").size() == 1 ||
           refresh.wait_for(0s) == std::future_status::ready;
  }));
  idp_.release_revokes();
  // A refresh that joins a running sign-out gives up with this error instead of refreshing.
  EXPECT_EQ(refresh.get(), std::unexpected("Token refresh abandoned: signing out"));
  EXPECT_TRUE(sign_out.get());
  // No refresh token reached the provider, so the abandoned refresh sent no request.
  EXPECT_TRUE(idp_.presented_refresh_tokens().empty());
  EXPECT_EQ(entries(), (std::vector<std::string>{"-", "-", "-"}));
}

TEST_F(TokenExchange, a_failed_store_is_the_refresh_failure) {
  store_old_session();
  idp_.answer_token({200, json{{"access_token", kAccess}, {"id_token", kId}}.dump()});
  // Only writes of the user entry fail; the error comes back with this kind and text.
  secrets_->write_failures[{std::string(auth::kCredentialService), std::string(auth::kUserEntry)}] = {
      platform::SecretFailureKind::Failure, "Platform secure storage failure: full"};
  auto session = auth::refresh_session(app_);
  ASSERT_FALSE(session);
  // The store's error, prefixed with the entry's name, becomes the refresh error.
  EXPECT_EQ(session.error(), "Failed to save auth0_user: Platform secure storage failure: full");
}

TEST_F(TokenExchange, the_status_decides_when_a_body_breaks_off) {
  store_old_session();
  // A valid stored user, so that get_session below can return a session.
  store(auth::kUserEntry, kAdaJson);
  // Each answer below has an error status and a body that breaks off. The outcome follows from the
  // status alone, never from the broken body.
  idp_.answer_token({400, "", "application/json", true});
  EXPECT_EQ(auth::refresh_session(app_), std::unexpected("Token request failed: "));

  idp_.answer_revoke({503, "", "application/json", true});
  test::LogCapture logs;
  EXPECT_TRUE(auth::revoke_refresh_token(app_));
  // A 503 on revocation is only logged, with its reason phrase, and the revocation still succeeds.
  EXPECT_EQ(logs.with_message("[AUTH] Refresh token revocation returned non-2xx status: 503 Service Unavailable").size(), 1u);

  idp_.answer_jwks({404, "", "application/json", true});
  auth::JwksCache cache;
  store(auth::kAccessTokenEntry, kAccess);
  // With the JWKS endpoint answering 404, get_session decodes the stored access token without
  // verifying it and still returns a session.
  auto session = auth::get_session(app_, cache);
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(*session);
  EXPECT_EQ(logs.with_message("[AUTH] JWKS unavailable, falling back to unverified token decode: JWKS endpoint "
                              "returned 404 Not Found")
                .size(),
            1u);
}

TEST(OutsideAnswers, parse_errors_give_the_reason_and_place_without_quoting_the_answer) {
  struct Case {
    std::string error, expected;
  };
  // Each position is the end of the input. For example, the token data string is 40 characters
  // long, and the error points at column 40 without quoting "secret-access".
  const Case cases[] = {
      {auth::decode_jwt_payload(unsigned_token(R"({"sub":"u","email":"ada@example.com)")).error(),
       "Failed to parse JWT payload: syntax error while parsing value - invalid string: missing closing quote at "
       "line 1 column 35"},
      {auth::parse_token_data(R"("eyJhbGciOiJSUzI1NiJ9.secret-access.sig")").error(),
       "invalid type: string, expected struct TokenData at line 1 column 40"},
      {auth::parse_token_data(R"({"access_token":"secret-access","id_token":true})").error(),
       "invalid type: boolean, expected a string at line 1 column 48"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

TEST(JwtPayload, decodes_the_second_segment_strictly) {
  struct Case {
    std::string token;
    std::string expected;  // the JSON, or the error text
  };
  // Rules shown by these cases. At least two segments are needed, and any after the second are
  // ignored. The payload must be unpadded base64url: '=' and '+' are refused, as are final symbols
  // with leftover bits and a length of 5. The payload must also be a single JSON value.
  const std::vector<Case> cases = {
      {"", "Invalid JWT: expected at least 2 segments"},
      {"e30", "Invalid JWT: expected at least 2 segments"},
      {"x.e30", "{}"},
      {"x.WzFd.y.z", "[1]"},
      {"x.IDEg", "1"},  // " 1 ": whitespace around the value is fine
      {"x.e30=", "Failed to decode JWT payload: invalid symbol '=' at offset 3"},
      {"x.e31", "Failed to decode JWT payload: invalid last symbol '1' at offset 2"},
      {"x.e+0", "Failed to decode JWT payload: invalid symbol '+' at offset 1"},
      {"x.e30xy", "Failed to decode JWT payload: invalid length 5"},
      {"x.e30geA", "Failed to parse JWT payload: "},  // "{}" followed by more
  };
  for (const auto& c : cases) {
    auto payload = auth::decode_jwt_payload(c.token);
    const std::string got = payload ? payload->dump() : payload.error();
    // An expectation ending in ": " is only a prefix, because the parser's message continues with
    // details.
    EXPECT_TRUE(c.expected.ends_with(": ") ? got.starts_with(c.expected) : got == c.expected) << c.token << " -> " << got;
  }
}

TEST(UserFromClaims, takes_each_member_only_when_it_has_the_right_type) {
  // The roles claim sits under the claims namespace, not at the top level.
  const std::string roles = auth::claims_namespace() + "/roles";
  struct Case {
    json claims;
    std::string user;
  };
  // A null name gives "" and does not fall back to nickname; only a missing name does. A
  // non-string sub or email_verified counts as missing. Roles keep only their string members, and
  // a string in place of the array gives []. Claims that are not an object give the empty user.
  const std::vector<Case> cases = {
      {json{{"sub", "u"}, {"name", nullptr}, {"nickname", "nick"}},
       R"({"id":"u","name":"","email":"","picture":"","roles":[],"emailVerified":false})"},
      {json{{"sub", "u"}, {"nickname", "nick"}},
       R"({"id":"u","name":"nick","email":"","picture":"","roles":[],"emailVerified":false})"},
      {json{{"sub", 7}, {"email", "a@b.c"}, {"email_verified", "true"}, {roles, json::array({"admin", 3, nullptr, "user"})}},
       R"({"id":"","name":"","email":"a@b.c","picture":"","roles":["admin","user"],"emailVerified":false})"},
      {json{{roles, "admin"}, {"picture", "p"}, {"email_verified", true}},
       R"({"id":"","name":"","email":"","picture":"p","roles":[],"emailVerified":true})"},
      {json::array({1, 2}), R"({"id":"","name":"","email":"","picture":"","roles":[],"emailVerified":false})"},
      {json(5), R"({"id":"","name":"","email":"","picture":"","roles":[],"emailVerified":false})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::serialize_user(auth::user_from_claims(core::json::Record(c.claims))), c.user) << c.claims.dump();
}

}  // namespace
}  // namespace orvel::test
