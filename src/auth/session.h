// What every sign-in operation shares: the token endpoint's answer, the user record built from
// the ID token, the session answered to the page, and storing a fresh session.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth_config.h"
#include "auth/credential_store.h"
#include "core/json.h"
#include "platform/http_client.h"

namespace orvel::shell {
class App;
}

namespace orvel::auth {

// The token endpoint's answer; every other member of it is skipped.
struct TokenData {
  std::string access_token;
  std::string id_token;
  std::optional<std::string> refresh_token;  // absent and null both mean none
};

// A JSON object with both tokens, no known member twice.
std::expected<TokenData, std::string> parse_token_data(std::string_view text);

struct AuthSession {
  User user;
  std::uint64_t expires_at = 0;  // the access token's `exp`, seconds since the epoch
  std::uint64_t issued_at = 0;   // its `iat`

  friend bool operator==(const AuthSession&, const AuthSession&) = default;
};

// Compact, keys in the order user, expiresAt, issuedAt.
std::string serialize_auth_session(const AuthSession& session);
// The commands' answer.
core::json::Record session_to_json(const AuthSession& session);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// A form POST to the token endpoint, the pairs in the given order.
std::expected<TokenData, std::string> request_tokens(const platform::HttpClient& client, const std::string& url,
                                                     const FormPairs& pairs);

// Never fails: a missing or mistyped claim gives an empty text, no roles or false.
User user_from_claims(const core::json::Record& claims);

// A claim written as a JSON integer from 0 to the largest unsigned 64-bit value.
std::optional<std::uint64_t> seconds_claim(const core::json::Record& claims, std::string_view name);

// Decodes both tokens (unverified) and reads `exp` and `iat`; no clock is consulted.
std::expected<AuthSession, std::string> session_from_tokens(const TokenData& tokens);

// Saves the access token, the refresh token when the answer has one, then the user record, as
// one job on the blocking pool.
std::expected<void, std::string> store_session(shell::App& app, TokenData tokens, const User& user);

// Sends the form to the configured token endpoint, reads the session from the answer and stores
// it: the end of both the sign-in and the refresh.
std::expected<AuthSession, std::string> exchange_for_session(shell::App& app, const AuthConfig& config,
                                                          const FormPairs& pairs);

}  // namespace orvel::auth
