// The sign-in settings compiled into the program, and the HTTP client every request to the
// identity provider is made with.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace orvel::auth {

struct AuthConfig {
  std::string host;       // the identity provider's host name, no scheme or path
  std::string client_id;  // the application's OAuth client identifier
  std::string audience;   // the API identifier access tokens are requested for
};

AuthConfig auth_config();

// "https://{host}/oauth/token"
std::string token_endpoint_url(std::string_view host);
// The prefix of the identity provider's custom claims: "https://{web host}/zentri/claims".
std::string claims_namespace();

// How long a request may take to connect, and how long it may move no data.
inline constexpr std::chrono::seconds kIdentityProviderTimeout{30};

// A new client per operation: TLS 1.2 or newer, verified against the system's trust store, with
// the connect and stall limits above.
std::expected<platform::HttpClient, std::string> build_auth_http_client();

// Test seam, set in code only (nothing reads it from the environment): requests keep their
// compiled-in "https://{host}" URLs and reach a local server through `http`'s CA file and
// connect-to entries; the sign-in window, which cannot use those, opens `authorize_origin`
// (such as "http://127.0.0.1:4321") in place of "https://{host}".
struct IdentityProviderSeam {
  platform::HttpClientOptions http;
  std::string authorize_origin;
};
void set_identity_provider_seam(std::optional<IdentityProviderSeam> seam);

// Where the authorise page is opened: "https://{host}" unless the seam says otherwise.
std::string authorize_origin(const AuthConfig& config);

}  // namespace orvel::auth
