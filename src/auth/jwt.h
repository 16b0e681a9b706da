// Reading JSON Web Tokens without verifying them, and the strict base64url they are written in.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace orvel::auth {

// Base64url without padding: only A-Z, a-z, 0-9, "-" and "_" ("=" refused), and the unused low
// bits of a final partial group must be zero.
std::expected<std::string, std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

// The token's segments between full stops, empty ones included.
std::vector<std::string_view> jwt_segments(std::string_view token);

// The second segment as one JSON value of any kind; nothing is verified.
std::expected<core::json::Record, std::string> decode_jwt_payload(std::string_view token);

}  // namespace orvel::auth
