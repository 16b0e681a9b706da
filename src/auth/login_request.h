// The values of one sign-in: PKCE verifier and challenge, state, the authorise URL, and reading
// the callback URL the identity provider sends the browser back to.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "auth/auth_config.h"

namespace orvel::auth {

inline constexpr std::string_view kRedirectUri = "orvel://callback";

// n characters of A-Z, a-z, 0-9 from the system's CSPRNG, without modulo bias.
std::string random_alphanumeric(std::size_t n);
// SHA-256 of the verifier's bytes, base64url without padding.
std::string code_challenge(std::string_view verifier);

std::string authorize_url(std::string_view origin, const AuthConfig& config, std::string_view state,
                          std::string_view challenge, bool force_prompt);

// The authorisation code of a callback URL whose last `state` is `expected_state`, or the error
// text ("Invalid callback URL: {}", "No state parameter in callback URL", "State mismatch: ...",
// "No authorization code in callback URL").
std::expected<std::string, std::string> code_from_callback(std::string_view url, std::string_view expected_state);

// The serialisation of an "orvel://callback..." URL (scheme `orvel`, host exactly "callback");
// empty for any other URL.
std::string callback_url_text(std::string_view url);

}  // namespace orvel::auth
