// Small text helpers every layer uses: ASCII white space and UTF-8 checks.
//
// GLib has UTF-8 repair too, but it also replaces a NUL byte, which is valid UTF-8 and stays.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel::core {

// A-Z, a-z, 0-9 whatever the locale (std::isalnum follows it: GTK sets it from the environment,
// and a single-byte locale counts letters such as "é" in).
constexpr bool is_ascii_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Without leading and trailing " \t\n\r\f\v".
std::string_view trim_ascii_space(std::string_view text);

// The length of the valid UTF-8 sequence at byte `i`, or 0 (overlong forms, surrogates, values
// past U+10FFFF and cut sequences are not UTF-8).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
bool is_valid_utf8(std::string_view text);
// The text with every byte that starts no valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);

}  // namespace orvel::core
