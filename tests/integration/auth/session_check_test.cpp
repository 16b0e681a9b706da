// The session check against the local identity provider's key set: which stored tokens give a
// session, which give none, and when the key set is fetched.
#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "auth/session_check.h"
#include "auth_fixture.h"
#include "deployment.h"

namespace orvel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stored again on every check, so only the token varies between cases.
const std::string kUserJson =
    R"({"id":"auth0|user-1","name":"Ada","email":"ada@example.com","picture":"","roles":["admin"],"emailVerified":true})";

class SessionCheck : public AuthFixture {
 protected:
  SessionCheck() {
    // Both clocks read fields, so a test moves time by assigning to monotonic_ or now_.
    clocks_.monotonic = [this] { return monotonic_; };
    clocks_.wall_seconds = [this] { return now_; };
  }

  json claims(long long exp_offset) const {
    // The issuer is the deployment domain with a trailing slash, and the audience is the
    // deployment's. The token was issued 100 s ago, and exp_offset is relative to now_.
    return {{"iss", std::string("https://") + deployment::kAuthDomain + "/"},
            {"aud", deployment::kAuthAudience},
            {"sub", "auth0|user-1"},
            {"iat", now_ - 100},
            {"exp", now_ + exp_offset}};
  }

  // The command's answer as text: the session's JSON, "null", or "error: ...".
  std::string check(const std::string& token, auth::JwksCache& cache) {
    store(auth::kAccessTokenEntry, token);
    store(auth::kUserEntry, kUserJson);
    auto session = auth::get_session(app_, cache, clocks_);
    if (!session) return "error: " + session.error();
    // An outer failure becomes "error: …", and an empty session becomes "null".
    return *session ? auth::serialize_auth_session(**session) : "null";
  }

  std::string session_text(long long exp, long long iat) const {
    // Built by concatenation, so the key order of the serialised session is part of the
    // expectation.
    return R"({"user":)" + kUserJson + R"(,"expiresAt":)" + std::to_string(exp) + R"(,"issuedAt":)" +
           std::to_string(iat) + "}";
  }

  long long now_ = 1'800'000'000;
  std::chrono::steady_clock::time_point monotonic_ = std::chrono::steady_clock::time_point(1000h);
  auth::SessionClocks clocks_;
};

TEST_F(SessionCheck, only_a_well_signed_rs256_token_for_us_gives_a_session) {
  const SigningKey& key = idp_.key();
  const auto with = [&](json c, const char* name, json value) {
    c[name] = std::move(value);
    return c;
  };
  const std::string valid = key.token(claims(3600));
  const auto segments = auth::jwt_segments(valid);
  // Keeps the valid header and signature but changes sub, so only the signature check can refuse
  // it.
  const std::string tampered = std::string(segments[0]) + "." +
                               auth::base64url_encode(with(claims(3600), "sub", "someone-else").dump()) + "." +
                               std::string(segments[2]);
  json bad_modulus = key.jwk();
  // Not base64url, so the key cannot be built even though its kid matches.
  bad_modulus["n"] = "not*base64";
  const std::string keys_ok = json{{"keys", json::array({key.jwk()})}}.dump();

  struct Case {
    const char* name;
    std::string token;
    std::string answer;
    std::string jwks;
  };
  // Both expired tokens still give a session carrying their exp, since expiry is not a refusal
  // here. A token without iat gives issuedAt 0.
  const std::vector<Case> cases = {
      {"valid", valid, session_text(now_ + 3600, now_ - 100), keys_ok},
      {"expired by 59 s", key.token(claims(-59)), session_text(now_ - 59, now_ - 100), keys_ok},
      {"expired by 61 s", key.token(claims(-61)), session_text(now_ - 61, now_ - 100), keys_ok},
      {"wrong audience", key.token(with(claims(3600), "aud", "https://elsewhere.example/api/")), "null", keys_ok},
      {"audience array holding ours",
       key.token(with(claims(3600), "aud", json::array({"https://x/", deployment::kAuthAudience}))),
       session_text(now_ + 3600, now_ - 100), keys_ok},
      {"wrong issuer", key.token(with(claims(3600), "iss", "https://evil.example/")), "null", keys_ok},
      {"no issuer", key.token([&] { auto c = claims(3600); c.erase("iss"); return c; }()), "null", keys_ok},
      // Correctly RS256-signed, so only the header's algorithm can refuse these two.
      {"alg none", key.sign({{"alg", "none"}, {"kid", key.kid()}}, claims(3600)), "null", keys_ok},
      {"ES256", key.sign({{"alg", "ES256"}, {"kid", key.kid()}}, claims(3600)), "null", keys_ok},
      {"HS256 keyed with the public key", key.hs256_with_public_key(claims(3600)), "null", keys_ok},
      {"unknown kid", key.sign({{"alg", "RS256"}, {"kid", "other"}}, claims(3600)), "null", keys_ok},
      {"no kid", key.sign({{"alg", "RS256"}}, claims(3600)), "null", keys_ok},
      {"tampered payload", tampered, "null", keys_ok},
      {"a key with a bad modulus", valid, "null", json{{"keys", json::array({bad_modulus})}}.dump()},
      {"no dot", "eyJhbGciOiJSUzI1NiJ9", "null", keys_ok},
      {"no iat", key.token([&] { auto c = claims(3600); c.erase("iat"); return c; }()), session_text(now_ + 3600, 0),
       keys_ok},
  };
  for (const auto& c : cases) {
    // Each case sets its own key-set answer and uses a new cache, so nothing carries over between
    // cases.
    idp_.answer_jwks({200, c.jwks});
    auth::JwksCache cache;
    EXPECT_EQ(check(c.token, cache), c.answer) << c.name;
  }
}

TEST_F(SessionCheck, the_key_set_is_fetched_once_a_day) {
  auth::JwksCache cache;
  const std::string token = idp_.key().token(claims(3600));
  const std::string session = session_text(now_ + 3600, now_ - 100);
  EXPECT_EQ(check(token, cache), session);
  EXPECT_EQ(idp_.count("/.well-known/jwks.json"), 1u);
  // At 86399 s the cached key set is still used, and one more second, a full day in total,
  // triggers the refetch.
  monotonic_ += 86399s;
  EXPECT_EQ(check(token, cache), session);
  EXPECT_EQ(idp_.count("/.well-known/jwks.json"), 1u);
  monotonic_ += 1s;
  EXPECT_EQ(check(token, cache), session);
  EXPECT_EQ(idp_.count("/.well-known/jwks.json"), 2u);
  // A stale entry is not used when the fetch fails: the unverified road.
  idp_.answer_jwks({500, ""});
  monotonic_ += 86400s;
  // The token expired 10000 s ago still yields a session, read from its unverified claims.
  EXPECT_EQ(check(idp_.key().token(claims(-10000)), cache), session_text(now_ - 10000, now_ - 100));
}

TEST_F(SessionCheck, without_the_key_set_the_unverified_claims_serve) {
  // An unsigned token holding only exp and iat. A 404 for the key set sends the check down the
  // unverified road.
  const std::string token = unsigned_token(json{{"exp", 2000}, {"iat", 1000}}.dump());
  idp_.answer_jwks({404, "not here"});
  auth::JwksCache cache;
  EXPECT_EQ(check(token, cache), session_text(2000, 1000));
  EXPECT_EQ(check("no-dot", cache), "null");

  auth::IdentityProviderSeam closed = idp_.seam();
  // Sends the domain's port 443 to local port 1, so connecting fails, and the result matches the
  // 404 case.
  closed.http.connect_to = {std::string(deployment::kAuthDomain) + ":443:127.0.0.1:1"};
  auth::set_identity_provider_seam(closed);
  EXPECT_EQ(check(token, cache), session_text(2000, 1000));
}

TEST_F(SessionCheck, stored_records_decide_null_or_failure) {
  auth::JwksCache cache;
  auto session = auth::get_session(app_, cache, clocks_);
  ASSERT_TRUE(session);
  // Nothing stored means no session, not an error.
  EXPECT_EQ(*session, std::nullopt);
  store(auth::kAccessTokenEntry, idp_.key().token(claims(3600)));
  session = auth::get_session(app_, cache, clocks_);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, std::nullopt);
  // A token without a user record ends the check before the key set is fetched.
  EXPECT_TRUE(idp_.received().empty());

  store(auth::kUserEntry, "not json");
  session = auth::get_session(app_, cache, clocks_);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("Failed to parse stored user: ")) << session.error();
  // A parseable user with an empty id is an error, not an empty session.
  store(auth::kUserEntry, R"({"id":"","name":"","email":"","picture":"","roles":[],"emailVerified":false})");
  session = auth::get_session(app_, cache, clocks_);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Stored user has empty id");
  // A token that fails verification never gets as far as the user record.
  store(auth::kUserEntry, "not json");
  // These claims hold only exp, with no issuer or audience.
  store(auth::kAccessTokenEntry, idp_.key().token(json{{"exp", now_ + 60}}));
  session = auth::get_session(app_, cache, clocks_);
  ASSERT_TRUE(session);
  EXPECT_EQ(*session, std::nullopt);
}

}  // namespace
}  // namespace orvel::test
