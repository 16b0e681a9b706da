/*
 * Decodes and encodes unpadded base64url and splits a JSON Web Token into segments so its payload
 * can be read as JSON. Both codecs stream bits through a 32-bit accumulator: decoding adds six
 * bits per symbol and emits a byte whenever eight are held, encoding adds eight per byte and emits
 * a symbol per six. Decoding is strict about length, symbols and leftover bits, and
 * decode_jwt_payload relies on it, checking only that a second segment exists.
 */
#include "auth/jwt.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace orvel::auth {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> table{};
  // -1 marks every byte outside the alphabet, "=" included, so padding is refused as an invalid
  // symbol.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kTable = make_table();

std::string describe_symbol(unsigned char c) {
  if (c >= 0x21 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02X}", c);
}

}  // namespace

std::expected<std::string, std::string> base64url_decode(std::string_view text) {
  // A remainder of one symbol carries six bits, too few for a byte; remainders of two and three
  // symbols yield one and two bytes.
  if (text.size() % 4 == 1) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const int value = kTable[c];
    if (value < 0) return std::unexpected(fmt::format("invalid symbol {} at offset {}", describe_symbol(c), i));
    // Older bits shift off the top; only the low `held` bits and the byte being emitted are ever
    // read.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // Example: "QQ" gives 12 bits, one byte 'A' and four leftover bits that are zero; "QR" leaves
  // 0001 and is refused.
  if (held > 0 && (bits & ((1u << held) - 1)) != 0)
    return std::unexpected(fmt::format("invalid last symbol {} at offset {}",
                                       describe_symbol(static_cast<unsigned char>(text.back())), text.size() - 1));
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kAlphabet[(bits >> held) & 0x3F]);
    }
  }
  // Pads the final partial group with zero bits on the right, which is what the decoder demands.
  if (held > 0) out.push_back(kAlphabet[(bits << (6 - held)) & 0x3F]);
  return out;
}

std::vector<std::string_view> jwt_segments(std::string_view token) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = token.find('.', start);
    // Example: "a..b" gives "a", "" and "b"; a token without a full stop gives one segment.
    segments.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

std::expected<core::json::Record, std::string> decode_jwt_payload(std::string_view token) {
  const auto segments = jwt_segments(token);
  if (segments.size() < 2) return std::unexpected(std::string("Invalid JWT: expected at least 2 segments"));
  auto bytes = base64url_decode(segments[1]);
  if (!bytes) return std::unexpected(fmt::format("Failed to decode JWT payload: {}", bytes.error()));
  // The claims (an e-mail address among them) stay out of the message.
  auto value = core::json::parse(*bytes, core::json::Duplicates::LastWins, core::json::Echo::ReasonOnly);
  if (!value) return std::unexpected(fmt::format("Failed to parse JWT payload: {}", value.error()));
  return std::move(*value);
}

}  // namespace orvel::auth
