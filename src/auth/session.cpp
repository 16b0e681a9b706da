/*
 * Turns the token endpoint's answer into a session. `request_tokens` posts the form and parses
 * `TokenData`; `session_from_tokens` decodes both JWTs without verification, taking the user from
 * the ID token and `exp`/`iat` from the access token; `store_session` writes the credentials on
 * the blocking pool. `exchange_for_session` chains these in that order and returns the session
 * only after it is stored. `session_to_json` and `serialize_auth_session` give the page's view of
 * a session.
 */
#include "auth/session.h"

#include <fmt/format.h>

#include <limits>

#include "auth/auth_config.h"
#include "auth/blocking_job.h"
#include "auth/jwt.h"

namespace orvel::auth {
namespace {

namespace json = core::json;

// A missing member or one that is not a string gives an empty text.
std::string text_member(const json::Record& claims, const char* name) {
  auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::expected<TokenData, std::string> parse_token_data(std::string_view text) {
  // The answer holds the tokens: its messages never quote it.
  auto value = json::parse(text, json::Duplicates::Keep, json::Echo::ReasonOnly);
  if (!value) return std::unexpected(value.error());
  // The index passed to `read` is the position in this array: 0 access token, 1 ID token, 2
  // refresh token.
  static constexpr json::FieldSpec kFields[] = {
      {"access_token"}, {"id_token"}, {"refresh_token", json::Presence::Optional}};
  TokenData tokens;
  const auto read = [&tokens](std::size_t field, const json::Record& member) -> std::optional<std::string> {
    // A null refresh token leaves `refresh_token` empty, the same as an absent one.
    if (field == 2 && member.is_null()) return std::nullopt;
    auto s = json::read_string(member, json::Echo::ReasonOnly);
    if (!s) return s.error();
    if (field == 0) tokens.access_token = std::move(*s);
    else if (field == 1) tokens.id_token = std::move(*s);
    else tokens.refresh_token = std::move(*s);
    return std::nullopt;
  };
  if (auto done = json::read_record(*value, "TokenData", kFields, read, json::Echo::ReasonOnly); !done)
    return std::unexpected(done.error() + json::end_of_value(text).suffix());
  return tokens;
}

core::json::Record session_to_json(const AuthSession& session) {
  json::Record record;
  // The user is serialised and parsed back, so the session carries the same user JSON that is
  // stored.
  record["user"] = json::Record::parse(serialize_user(session.user));
  record["expiresAt"] = session.expires_at;
  record["issuedAt"] = session.issued_at;
  return record;
}

std::string serialize_auth_session(const AuthSession& session) { return json::compact(session_to_json(session)); }

std::expected<TokenData, std::string> request_tokens(const platform::HttpClient& client, const std::string& url,
                                                     const FormPairs& pairs) {
  auto response = platform::answer_by_status(client.send(platform::HttpRequest::post_form(url, pairs)));
  if (!response) return std::unexpected(fmt::format("HTTP request failed: {}", response.error().message));
  // Checks run in order: transport failure, then a non-2xx status (quoting a body excerpt), then
  // an unreadable body, then the token fields.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("Token request failed: {}", platform::body_excerpt(response->text())));
  if (response->body_error)
    return std::unexpected(fmt::format("Failed to parse token response: {}", *response->body_error));
  auto tokens = parse_token_data(response->body);
  if (!tokens) return std::unexpected(fmt::format("Failed to parse token response: {}", tokens.error()));
  return std::move(*tokens);
}

User user_from_claims(const core::json::Record& claims) {
  User user;
  if (!claims.is_object()) return user;
  user.id = text_member(claims, "sub");
  // "nickname" is used only when "name" is absent; a "name" that is present but not a string gives
  // an empty name.
  user.name = claims.contains("name") ? text_member(claims, "name") : text_member(claims, "nickname");
  user.email = text_member(claims, "email");
  user.picture = text_member(claims, "picture");
  // Roles are read from the namespaced claim; entries that are not strings are skipped.
  if (auto roles = claims.find(claims_namespace() + "/roles"); roles != claims.end() && roles->is_array()) {
    for (const auto& role : *roles)
      if (role.is_string()) user.roles.push_back(role.get<std::string>());
  }
  if (auto verified = claims.find("email_verified"); verified != claims.end() && verified->is_boolean())
    user.email_verified = verified->get<bool>();
  return user;
}

std::optional<std::uint64_t> seconds_claim(const core::json::Record& claims, std::string_view name) {
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find(std::string(name));
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // "-0" reads as a signed integer.
  if (it->is_number_integer() && it->get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

std::expected<AuthSession, std::string> session_from_tokens(const TokenData& tokens) {
  // The access token is decoded first, so its error wins when both tokens are bad.
  auto access = decode_jwt_payload(tokens.access_token);
  if (!access) return std::unexpected(access.error());
  auto id = decode_jwt_payload(tokens.id_token);
  if (!id) return std::unexpected(id.error());
  auto expires_at = seconds_claim(*access, "exp");
  if (!expires_at) return std::unexpected(std::string("Missing exp claim in access token"));
  auto issued_at = seconds_claim(*access, "iat");
  if (!issued_at) return std::unexpected(std::string("Missing iat claim in access token"));
  // The user comes from the ID token; both times come from the access token.
  return AuthSession{user_from_claims(*id), *expires_at, *issued_at};
}

std::expected<void, std::string> store_session(shell::App& app, TokenData tokens, const User& user) {
  std::string user_json = serialize_user(user);
  auto saved = run_blocking(app, [tokens = std::move(tokens), user_json = std::move(user_json)] {
    const std::optional<std::string_view> refresh =
        tokens.refresh_token ? std::optional<std::string_view>(*tokens.refresh_token) : std::nullopt;
    return credential_store().save_session_credentials(tokens.access_token, refresh, user_json);
  });
  // The outer error is the blocking job failing; otherwise the store's own result is returned.
  if (!saved) return std::unexpected(saved.error());
  return *saved;
}

std::expected<AuthSession, std::string> exchange_for_session(shell::App& app, const AuthConfig& config,
                                                          const FormPairs& pairs) {
  // A session is returned only after the HTTP client, token request, decoding and storing have all
  // succeeded.
  auto client = build_auth_http_client();
  if (!client) return std::unexpected(client.error());
  auto tokens = request_tokens(*client, token_endpoint_url(config.host), pairs);
  if (!tokens) return std::unexpected(tokens.error());
  auto session = session_from_tokens(*tokens);
  if (!session) return std::unexpected(session.error());
  if (auto stored = store_session(app, std::move(*tokens), session->user); !stored)
    return std::unexpected(stored.error());
  return std::move(*session);
}

}  // namespace orvel::auth
