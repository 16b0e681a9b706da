#include "core/debug_text.h"

#include "core/text.h"

#include <fmt/format.h>

#include <cstdint>

namespace orvel::core {
namespace {

// Decodes one UTF-8 sequence at `i`; a malformed byte reads as U+FFFD and is skipped alone.
char32_t decode(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return code;
}

// Characters that a terminal would not show: controls, format characters, line and paragraph
// separators, and combining marks (they would attach to the quote before them).
bool invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFEFF ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE000 && c <= 0xF8FF);
}

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// quoted: the debug form; otherwise only the control characters are escaped.
std::string escape(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size() + 2);
  if (quoted) out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = decode(text, i);
    if (!quoted && !control(c)) {
      core::append_utf8(out, c);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (invisible(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else core::append_utf8(out, c);
    }
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string debug_text(std::string_view text) { return escape(text, true); }

std::string escape_controls(std::string_view text) { return escape(text, false); }

}  // namespace orvel::core
