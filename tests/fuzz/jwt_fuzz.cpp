// Tokens from the identity provider: segments, base64url and the payload's JSON are read from
// any text; a key set and a token, both from the input, go through the whole verification.
#include "auth/jwt.h"
#include "auth/jwt_verify.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = orvel::auth::base64url_decode(text)) {
    auto again = orvel::auth::base64url_decode(orvel::auth::base64url_encode(*decoded));
    if (!again || *again != *decoded) std::abort();
  }
  (void)orvel::auth::jwt_segments(text);
  (void)orvel::auth::decode_jwt_payload(text);
  // The key set before the first newline, the token after it.
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  auto keys = orvel::core::json::parse(text.substr(0, newline));
  if (!keys) return 0;
  const orvel::auth::TokenPolicy policy{.issuer = "https://id.example/", .audience = "api", .now = 1'700'000'000};
  (void)orvel::auth::verify_access_token(text.substr(newline + 1), *keys, policy);
  return 0;
}
