/*
 * Supplies the compiled-in sign-in settings and builds the HTTP client for identity-provider
 * requests, with a process-wide test seam held in a mutex-guarded optional. current_seam copies
 * the seam out under the lock, so build_auth_http_client and authorize_origin each work on one
 * snapshot even if set_identity_provider_seam runs meanwhile. A seam may replace the client
 * options and the authorise origin, but the connect and stall limits are overwritten afterwards.
 */
#include "auth/auth_config.h"

#include <fmt/format.h>

#include <mutex>

#include "deployment.h"

namespace orvel::auth {
namespace {

std::mutex seam_mutex;
std::optional<IdentityProviderSeam> seam_value;

std::optional<IdentityProviderSeam> current_seam() {
  std::lock_guard lock(seam_mutex);
  // Returned by value so callers use the seam after the lock is released.
  return seam_value;
}

}  // namespace

AuthConfig auth_config() {
  return AuthConfig{deployment::kAuthDomain, deployment::kAuthClientId, deployment::kAuthAudience};
}

std::string token_endpoint_url(std::string_view host) { return fmt::format("https://{}/oauth/token", host); }

std::string claims_namespace() { return fmt::format("https://{}/zentri/claims", deployment::kWebHost); }

std::expected<platform::HttpClient, std::string> build_auth_http_client() {
  auto seam = current_seam();
  platform::HttpClientOptions options = seam ? seam->http : platform::HttpClientOptions{};
  // The upload's limits: a provider that never answers must not hold a sign-in command for ever.
  options.connect_timeout = kIdentityProviderTimeout;
  options.stall_timeout = kIdentityProviderTimeout;
  auto client = platform::HttpClient::create(std::move(options));
  if (!client) return std::unexpected(fmt::format("Failed to create HTTP client: {}", client.error()));
  return std::move(*client);
}

void set_identity_provider_seam(std::optional<IdentityProviderSeam> seam) {
  std::lock_guard lock(seam_mutex);
  seam_value = std::move(seam);
}

std::string authorize_origin(const AuthConfig& config) {
  auto seam = current_seam();
  // A seam whose origin is empty counts as unset here, so the compiled host is used.
  if (seam && !seam->authorize_origin.empty()) return seam->authorize_origin;
  return fmt::format("https://{}", config.host);
}

}  // namespace orvel::auth
