// Verifying an access token against the identity tenant's key set: RS256 with an RSA key and
// nothing else, whatever the token's header claims.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace orvel::auth {

struct TokenPolicy {
  std::string issuer;    // "https://{host}/"
  std::string audience;  // a text `aud` must equal it, an array must hold it
  std::int64_t now = 0;  // seconds since the epoch
  std::int64_t leeway = 60;
};

enum class VerifyStage { Header, KeySelection, KeyConstruction, Verification };

struct VerifyFailure {
  VerifyStage stage;
  std::string text;      // the whole error text, prefix included
  bool expired = false;  // the one reason with a road of its own
};

// Checks in order: header, key by `kid`, key construction, algorithm, signature, then `exp`
// present, not expired, issuer, audience. The verified payload, or the first failure.
std::expected<core::json::Record, VerifyFailure> verify_access_token(std::string_view token,
                                                                     const core::json::Record& keys,
                                                                     const TokenPolicy& policy);

}  // namespace orvel::auth
