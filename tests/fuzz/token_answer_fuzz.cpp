// The token endpoint's answer and the user read from an ID token's claims: any body gives
// tokens or an error, any claims give a user.
#include "auth/session.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvel::auth::parse_token_data(text);
  if (auto claims = orvel::core::json::parse(text)) {
    (void)orvel::auth::user_from_claims(*claims);
    (void)orvel::auth::seconds_claim(*claims, "exp");
  }
  return 0;
}
