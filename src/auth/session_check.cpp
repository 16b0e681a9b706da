/*
 * Reads the stored session and decides whether it may still be shown. Stored credentials are read
 * on the blocking pool after any refresh under way finishes; the access token is then verified
 * against the tenant's JWKS, cached in `JwksCache` and refetched once older than `kJwksMaxAge`. A
 * verification failure other than expiry yields no session; expiry, or keys that cannot be
 * fetched, fall back to an unverified decode so a refresh can still use the token. The user comes
 * from the stored user JSON, the times from the token's claims.
 */
#include "auth/session_check.h"

#include <fmt/format.h>

#include "auth/auth_config.h"
#include "auth/blocking_job.h"
#include "auth/jwt.h"
#include "auth/jwt_verify.h"
#include "auth/session_refresh.h"
#include "logs/log.h"
#include "platform/http_status.h"

namespace orvel::auth {
namespace {

namespace json = core::json;
constexpr std::string_view kLogTarget = "orvel_recorder_lib::auth::session";

std::expected<JwksCache::Guard, std::string> lock_jwks_cache(JwksCache& cache, std::string_view context) {
  auto guard = cache.lock();
  if (!guard) return std::unexpected(fmt::format("JWKS cache lock poisoned while {}", context));
  return std::move(*guard);
}

std::expected<json::Record, std::string> fetch_jwks(const platform::HttpClient& client, const AuthConfig& config) {
  auto response = platform::answer_by_status(
      client.send(platform::HttpRequest::get(fmt::format("https://{}/.well-known/jwks.json", config.host))));
  if (!response) return std::unexpected(fmt::format("Failed to fetch JWKS: {}", response.error().message));
  if (response->status < 200 || response->status > 299)
    return std::unexpected(fmt::format("JWKS endpoint returned {}", platform::status_text(response->status)));
  if (response->body_error) return std::unexpected(fmt::format("Failed to parse JWKS: {}", *response->body_error));
  // Duplicate keys are accepted, with the last one winning.
  auto document = json::parse(response->body, json::Duplicates::LastWins, json::Echo::ReasonOnly);
  if (!document) return std::unexpected(fmt::format("Failed to parse JWKS: {}", document.error()));
  auto keys = document->is_object() ? document->find("keys") : document->end();
  if (!document->is_object() || keys == document->end() || !keys->is_array())
    return std::unexpected(std::string("Failed to parse JWKS: missing field `keys`"));
  // Every key must be an object with a string `kty`; one bad key rejects the whole set.
  for (const auto& key : *keys) {
    auto kty = key.is_object() ? key.find("kty") : key.end();
    if (!key.is_object() || kty == key.end() || !kty->is_string())
      return std::unexpected(std::string("Failed to parse JWKS: a key without `kty`"));
  }
  // Only the `keys` array is returned and cached, not the surrounding document.
  return std::move(*keys);
}

// The cached keys while fresh, else freshly fetched ones (stored for the next calls). The lock is
// never held across the request.
std::expected<json::Record, std::string> obtain_keys(JwksCache& cache, const platform::HttpClient& client,
                                                     const AuthConfig& config, const SessionClocks& clocks) {
  {
    auto guard = lock_jwks_cache(cache, "reading cached JWKS");
    if (!guard) return std::unexpected(guard.error());
    if (const auto& entry = (*guard)->entry) {
      const auto now = clocks.monotonic();
      // If the monotonic clock reads earlier than the fetch time, the age is taken as zero rather
      // than negative.
      const auto age = now < entry->fetched_at ? std::chrono::steady_clock::duration::zero() : now - entry->fetched_at;
      // A set fetched at t = 100 s with kJwksMaxAge of 600 s is reused until t = 700 s.
      if (age < kJwksMaxAge) return entry->keys;
    }
  }
  auto keys = fetch_jwks(client, config);
  if (!keys) return std::unexpected(keys.error());
  // The lock is taken again after the request, so two callers may both fetch; the later store
  // wins.
  auto guard = lock_jwks_cache(cache, "storing fetched JWKS");
  if (!guard) return std::unexpected(guard.error());
  (*guard)->entry = JwksCacheEntry{*keys, clocks.monotonic()};
  return std::move(*keys);
}

// Verified claims; unverified ones where the token has only expired or cannot be checked; none
// where it failed verification otherwise.
std::optional<json::Record> session_claims(const std::string& token, JwksCache& cache,
                                           const platform::HttpClient& client, const AuthConfig& config,
                                           const SessionClocks& clocks) {
  // Unavailable keys do not sign the user out: the token is decoded unverified instead.
  auto keys = obtain_keys(cache, client, config, clocks);
  if (!keys) {
    logs::warn(kLogTarget, "[AUTH] JWKS unavailable, falling back to unverified token decode: {}", keys.error());
    auto claims = decode_jwt_payload(token);
    if (!claims) {
      logs::warn(kLogTarget, "[AUTH] Could not decode stored access token: {}", claims.error());
      return std::nullopt;
    }
    return std::move(*claims);
  }
  const TokenPolicy policy{fmt::format("https://{}/", config.host), config.audience, clocks.wall_seconds()};
  auto verified = verify_access_token(token, *keys, policy);
  if (verified) return std::move(*verified);
  // Only expiry falls back; any other verification failure yields no claims.
  if (!verified.error().expired) {
    logs::warn(kLogTarget, "[AUTH] Stored access token failed verification: {}", verified.error().text);
    return std::nullopt;
  }
  logs::warn(kLogTarget, "[AUTH] Stored access token expired, falling back to unverified decode for refresh");
  auto claims = decode_jwt_payload(token);
  if (!claims) {
    logs::warn(kLogTarget, "[AUTH] Could not decode expired access token: {}", claims.error());
    return std::nullopt;
  }
  return std::move(*claims);
}

}  // namespace

std::expected<std::optional<AuthSession>, std::string> get_session(shell::App& app, JwksCache& cache,
                                                                   const SessionClocks& clocks) {
  // The session a refresh under way stores, rather than the one it replaces.
  await_session_refresh();
  auto read = run_blocking(app, [] { return credential_store().read_session_credentials(); });
  if (!read) return std::unexpected(read.error());
  // The outer error is the blocking job failing, the inner one the credential store's own error.
  if (!*read) return std::unexpected(read->error());
  const SessionCredentials& stored = **read;
  // A missing access token or user record means signed out: no session, not an error.
  if (!stored.access_token || !stored.user_json) return std::nullopt;

  const AuthConfig config = auth_config();
  auto client = build_auth_http_client();
  if (!client) return std::unexpected(client.error());
  auto claims = session_claims(*stored.access_token, cache, *client, config, clocks);
  // A token that failed verification also yields no session rather than an error.
  if (!claims) return std::nullopt;

  auto user = deserialize_user(*stored.user_json);
  if (!user) return std::unexpected(fmt::format("Failed to parse stored user: {}", user.error()));
  if (user->id.empty()) return std::unexpected(std::string("Stored user has empty id"));
  // A claims set without a usable `exp` or `iat` gives 0 for that time.
  return AuthSession{std::move(*user), seconds_claim(*claims, "exp").value_or(0),
                     seconds_claim(*claims, "iat").value_or(0)};
}

}  // namespace orvel::auth
