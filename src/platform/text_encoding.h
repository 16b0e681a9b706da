// Text conversions of the HTTP client and the credential store (UTF-8 checks: app_folders.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// ISO-8859-1 bytes as UTF-8 (every byte is a character).
std::string latin1_to_utf8(std::string_view bytes);

// UTF-16 little-endian bytes as UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes);

// Valid UTF-8 text as UTF-16 little-endian bytes.
std::string utf8_to_utf16le(std::string_view text);

}  // namespace orvel::platform
