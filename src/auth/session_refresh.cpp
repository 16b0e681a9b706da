#include "auth/session_refresh.h"

#include <fmt/format.h>

#include "auth/auth_config.h"
#include "auth/blocking_job.h"
#include "logs/log.h"
#include "platform/http_status.h"

namespace orvel::auth {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::auth::refresh";

std::expected<std::optional<std::string>, std::string> stored_refresh_token(shell::App& app) {
  auto read = run_blocking(app, [] { return credential_store().read_refresh_token(); });
  if (!read) return std::unexpected(read.error());
  return *read;
}

}  // namespace

std::expected<AuthSession, std::string> refresh_session(shell::App& app) {
  logs::debug(kLogTarget, "[AUTH] refresh_access_token called");
  const AuthConfig config = auth_config();
  auto refresh_token = stored_refresh_token(app);
  if (!refresh_token) return std::unexpected(refresh_token.error());
  if (!*refresh_token) return std::unexpected(std::string("invalid_grant: No refresh token stored"));

  return exchange_for_session(app, config,
                              {{"client_id", config.client_id},
                               {"grant_type", "refresh_token"},
                               {"refresh_token", std::move(**refresh_token)}});
}

std::expected<void, std::string> revoke_refresh_token(shell::App& app) {
  const AuthConfig config = auth_config();
  auto refresh_token = stored_refresh_token(app);
  if (!refresh_token) return std::unexpected(refresh_token.error());
  if (!*refresh_token) return {};

  auto client = build_auth_http_client();
  if (!client) return std::unexpected(client.error());
  // The body is never needed: only a failure before the answer's head counts.
  auto response = platform::answer_by_status(client->send(platform::HttpRequest::post_form(
      fmt::format("https://{}/oauth/revoke", config.host),
      {{"client_id", config.client_id}, {"token", std::move(**refresh_token)}})));
  if (!response) return std::unexpected(fmt::format("HTTP request failed: {}", response.error().message));
  if (response->status < 200 || response->status > 299)
    logs::warn(kLogTarget, "[AUTH] Refresh token revocation returned non-2xx status: {}",
               platform::status_text(response->status));
  return {};
}

std::expected<void, std::string> session_delete(shell::App& app) {
  auto cleared = run_blocking(app, [] { return credential_store().clear_session_credentials(); });
  if (!cleared) return std::unexpected(cleared.error());
  return *cleared;
}

}  // namespace orvel::auth
