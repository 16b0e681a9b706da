/*
 * Converts text between ISO-8859-1, UTF-16 little-endian and UTF-8. The Latin-1 path is done by
 * hand, byte by byte; both UTF-16 directions assemble or split the code units explicitly in
 * little-endian order and leave validation and recoding to GLib, whose results are freed through
 * GFreeDeleter.
 */
#include "platform/text_encoding.h"

#include <glib.h>

#include <cstdint>
#include <memory>

namespace orvel::platform {
namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // Bytes below 0x80 are copied; others become two bytes, e.g. 0xE9 gives 0xC3 0xA9.
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units(bytes.size() / 2, u'\0');
  // Low byte first: the bytes 0x41 0x00 make u'A' whatever the host's byte order.
  for (std::size_t k = 0; k < units.size(); ++k)
    units[k] = static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * k]) |
                                     (static_cast<std::uint8_t>(bytes[2 * k + 1]) << 8));
  glong written = 0;
  // Refuses unpaired surrogates, as a strict UTF-16 decoder must.
  std::unique_ptr<gchar, GFreeDeleter> text(g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(units.data()),
                                                            static_cast<glong>(units.size()), nullptr, &written, nullptr));
  if (!text) return std::nullopt;
  // written counts the UTF-8 bytes without GLib's terminating NUL.
  return std::string(text.get(), static_cast<std::size_t>(written));
}

std::string utf8_to_utf16le(std::string_view text) {
  glong count = 0;
  std::unique_ptr<gunichar2, GFreeDeleter> units(
      g_utf8_to_utf16(text.data(), static_cast<glong>(text.size()), nullptr, &count, nullptr));
  std::string out;
  // Invalid UTF-8 makes GLib return null, which yields an empty string rather than an error; each
  // unit is emitted low byte first.
  for (glong k = 0; units && k < count; ++k) {
    out += static_cast<char>(units.get()[k] & 0xFF);
    out += static_cast<char>(units.get()[k] >> 8);
  }
  return out;
}

}  // namespace orvel::platform
