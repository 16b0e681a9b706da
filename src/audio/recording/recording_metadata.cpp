#include "audio/recording/recording_metadata.h"

#include "app/state.h"
#include "core/json.h"
#include "platform/atomic_file.h"
#include "shell/app.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

namespace orvel::recording {

namespace {

namespace reader = core::json;
using Json = core::json::Record;

constexpr std::string_view kRecordName = "struct RecordingMetadata";
constexpr std::string_view kArrayShape = "struct RecordingMetadata with 4 elements";

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A strict JSON reader for the one record, reporting errors with the line and column of the last
// byte it consumed, as the program's other JSON readers do.
class MetadataReader {
 public:
  explicit MetadataReader(std::string_view text) : text_(text) {}

  std::expected<RecordingMetadata, std::string> read() {
    skip_whitespace();
    std::expected<RecordingMetadata, std::string> record;
    if (at_end()) return fail("EOF while parsing a value");
    if (peek() == '{') {
      record = read_object();
    } else if (peek() == '[') {
      record = read_array();
    } else {
      auto value = read_value();
      if (!value) return std::unexpected(value.error());
      return fail(reader::invalid_type(*value, kRecordName));
    }
    if (!record) return record;
    skip_whitespace();
    if (!at_end()) {
      bump();
      return fail("trailing characters");
    }
    return record;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void bump() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    ++pos_;
  }
  void skip_whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) bump();
  }
  std::unexpected<std::string> fail(std::string_view message) const {
    return std::unexpected(fmt::format("{} at line {} column {}", message, line_, column_));
  }

  std::expected<RecordingMetadata, std::string> read_object() {
    static constexpr std::array<std::string_view, 4> kFields = {"schemaVersion", "recordedBy", "callStartedAt",
                                                                "temporary"};
    bump();  // '{'
    std::optional<std::uint32_t> version;
    std::optional<std::string> recorded_by;
    std::optional<std::int64_t> started_at;
    std::optional<bool> temporary;
    skip_whitespace();
    if (!at_end() && peek() == '}') {
      bump();
    } else {
      while (true) {
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != '"') return fail("key must be a string");
        auto key = read_string();
        if (!key) return std::unexpected(key.error());
        const auto field = std::find(kFields.begin(), kFields.end(), *key) - kFields.begin();
        const bool seen[] = {version.has_value(), recorded_by.has_value(), started_at.has_value(),
                             temporary.has_value()};
        if (field < 4 && seen[field]) return fail(reader::duplicate_field(kFields[static_cast<std::size_t>(field)]));
        skip_whitespace();
        if (auto colon = expect(':', "expected `:`", "EOF while parsing an object"); !colon) {
          return std::unexpected(colon.error());
        }
        std::expected<void, std::string> stored;
        switch (field) {
          case 0: stored = read_into(version, &core::json::read_u32); break;
          case 1: stored = read_into(recorded_by, &core::json::read_string); break;
          case 2: stored = read_into(started_at, &core::json::read_i64); break;
          case 3: stored = read_into(temporary, &core::json::read_bool); break;
          default:
            skip_whitespace();
            if (auto ignored = read_value(); !ignored) stored = std::unexpected(ignored.error());
        }
        if (!stored) return std::unexpected(stored.error());
        skip_whitespace();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() == '}') {
          bump();
          break;
        }
        if (peek() != ',') {
          bump();
          return fail("expected `,` or `}`");
        }
        bump();
        skip_whitespace();
        if (!at_end() && peek() == '}') return fail("trailing comma");
      }
    }
    if (!version) return fail(reader::missing_field("schemaVersion"));
    if (!recorded_by) return fail(reader::missing_field("recordedBy"));
    if (!started_at) return fail(reader::missing_field("callStartedAt"));
    return RecordingMetadata{*version, std::move(*recorded_by), *started_at, temporary.value_or(false)};
  }

  std::expected<RecordingMetadata, std::string> read_array() {
    bump();  // '['
    RecordingMetadata record;
    std::size_t count = 0;
    skip_whitespace();
    while (at_end() || peek() != ']') {
      if (count == 4) {
        // Surplus elements: the reader stops at the first one.
        if (!at_end()) bump();
        return fail("trailing characters");
      }
      std::expected<void, std::string> stored;
      switch (count) {
        case 0: stored = read_field(record.schema_version, &core::json::read_u32); break;
        case 1: stored = read_field(record.recorded_by, &core::json::read_string); break;
        case 2: stored = read_field(record.call_started_at, &core::json::read_i64); break;
        default: stored = read_field(record.temporary, &core::json::read_bool); break;
      }
      if (!stored) return std::unexpected(stored.error());
      ++count;
      skip_whitespace();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ']') break;
      if (peek() != ',') {
        bump();
        return fail("expected `,` or `]`");
      }
      bump();
      skip_whitespace();
      if (!at_end() && peek() == ']') return fail("trailing comma");
    }
    bump();  // ']'
    if (count < 3) return fail(reader::invalid_length(count, kArrayShape));
    return record;
  }

  std::expected<void, std::string> expect(char c, std::string_view message, std::string_view eof_message) {
    if (at_end()) return fail(eof_message);
    if (peek() != c) {
      bump();
      return fail(message);
    }
    bump();
    return {};
  }

  template <class T>
  using Convert = std::expected<T, std::string> (*)(const Json&);

  template <class T>
  std::expected<void, std::string> read_field(T& field, Convert<T> convert) {
    std::optional<T> value;
    auto stored = read_into(value, convert);
    if (stored) field = std::move(*value);
    return stored;
  }

  template <class T>
  std::expected<void, std::string> read_into(std::optional<T>& field, Convert<T> convert) {
    skip_whitespace();
    auto value = read_value();
    if (!value) return std::unexpected(value.error());
    auto converted = convert(*value);
    if (!converted) return fail(converted.error());
    field = std::move(*converted);
    return {};
  }

  // Any JSON value, for members this record does not know and for type checks.
  std::expected<Json, std::string> read_value(int depth = 0) {
    if (depth > 128) return fail("recursion limit exceeded");
    if (at_end()) return fail("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      auto text = read_string();
      if (!text) return std::unexpected(text.error());
      return Json(std::move(*text));
    }
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    if (c == 't') return read_literal("true", Json(true));
    if (c == 'f') return read_literal("false", Json(false));
    if (c == 'n') return read_literal("null", Json(nullptr));
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      const std::string_view eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
      Json out = object ? Json::object() : Json::array();
      bump();
      skip_whitespace();
      if (!at_end() && peek() == close) {
        bump();
        return out;
      }
      while (true) {
        std::string key;
        if (object) {
          if (at_end()) return fail(eof);
          if (peek() != '"') return fail("key must be a string");
          auto k = read_string();
          if (!k) return std::unexpected(k.error());
          key = std::move(*k);
          skip_whitespace();
          if (auto colon = expect(':', "expected `:`", eof); !colon) return std::unexpected(colon.error());
          skip_whitespace();
        }
        auto item = read_value(depth + 1);
        if (!item) return std::unexpected(item.error());
        if (object) {
          out[key] = std::move(*item);
        } else {
          out.push_back(std::move(*item));
        }
        skip_whitespace();
        if (at_end()) return fail(eof);
        if (peek() == close) {
          bump();
          return out;
        }
        if (peek() != ',') {
          bump();
          return fail(object ? "expected `,` or `}`" : "expected `,` or `]`");
        }
        bump();
        skip_whitespace();
        if (!at_end() && peek() == close) return fail("trailing comma");
      }
    }
    bump();
    return fail("expected value");
  }

  std::expected<Json, std::string> read_literal(std::string_view word, Json value) {
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value");
      if (peek() != c) {
        bump();
        return fail("expected ident");
      }
      bump();
    }
    return value;
  }

  std::expected<Json, std::string> read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      bump();
    }
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    if (!digit()) {
      if (!at_end()) bump();
      return fail("invalid number");
    }
    if (peek() == '0') {
      bump();
      if (digit()) return fail("invalid number");
    } else {
      while (digit()) bump();
    }
    bool fractional = false;
    if (!at_end() && peek() == '.') {
      fractional = true;
      bump();
      if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (digit()) bump();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fractional = true;
      bump();
      if (!at_end() && (peek() == '+' || peek() == '-')) bump();
      if (!digit()) return fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (digit()) bump();
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    if (!fractional) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc{}) return Json(v);
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc{}) return Json(v);
      }
    }
    const double v = std::strtod(std::string(token).c_str(), nullptr);
    if (!std::isfinite(v)) return fail("number out of range");
    return Json(v);
  }

  std::expected<std::string, std::string> read_string() {
    bump();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      bump();
      if (c == '"') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      const char e = peek();
      bump();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = read_hex4();
          if (!unit) return std::unexpected(unit.error());
          std::uint32_t cp = *unit;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || peek() != '\\' || text_[pos_ + 1] != 'u') {
              return fail("unexpected end of hex escape");
            }
            bump();
            bump();
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
    // The text must be UTF-8 as a whole; the library's strict dump is the check.
    try {
      (void)Json(out).dump();
    } catch (const nlohmann::json::exception&) {
      return fail("invalid unicode code point");
    }
    return out;
  }

  std::expected<std::uint32_t, std::string> read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail("EOF while parsing a string");
      const char h = peek();
      bump();
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
    }
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace

std::filesystem::path recording_metadata_path(const std::filesystem::path& folder, std::string_view stem) {
  return folder / (std::string(stem) + std::string(kMetadataSuffix));
}

std::expected<std::string, std::string> serialize_recording_metadata(const RecordingMetadata& metadata) {
  nlohmann::ordered_json json;
  json["schemaVersion"] = metadata.schema_version;
  json["recordedBy"] = metadata.recorded_by;
  json["callStartedAt"] = metadata.call_started_at;
  json["temporary"] = metadata.temporary;
  try {
    // Escapes only what JSON requires (control characters as lower-case \u00xx); UTF-8 as is.
    return json.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<RecordingMetadata, std::string> deserialize_recording_metadata(std::string_view bytes) {
  return MetadataReader(bytes).read();
}

std::expected<void, std::string> write_recording_metadata(const std::filesystem::path& folder, std::string_view stem,
                                                          const RecordingMetadata& metadata) {
  const auto path = recording_metadata_path(folder, stem);
  auto text = serialize_recording_metadata(metadata);
  if (!text) return std::unexpected(fmt::format("Failed to serialize recording metadata: {}", text.error()));
  if (auto written = platform::write_file_atomically(path, *text); !written) {
    return std::unexpected(fmt::format("Failed to write recording metadata '{}': {}", path.string(), written.error()));
  }
  return {};
}

std::expected<void, std::string> clear_temporary_metadata(shell::App& app, const std::filesystem::path& folder,
                                                          std::string_view stem) {
  const auto path = recording_metadata_path(folder, stem);
  std::optional<std::string> file_error;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file_error = fmt::format("Failed to read recording metadata '{}': {}", path.string(), std::strerror(errno));
  } else {
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      file_error = fmt::format("Failed to read recording metadata '{}': {}", path.string(), std::strerror(errno));
    } else if (auto metadata = deserialize_recording_metadata(bytes); !metadata) {
      file_error = fmt::format("Failed to parse recording metadata '{}': {}", path.string(), metadata.error());
    } else {
      metadata->temporary = false;
      if (auto written = write_recording_metadata(folder, stem, *metadata); !written) file_error = written.error();
    }
  }

  std::optional<std::string> lock_error;
  if (auto processing = app.try_state<RecordingProcessingState>()) {
    if (auto guard = processing->lock()) {
      (*guard)->stems.erase(std::string(stem));
    } else {
      lock_error = fmt::format("Failed to lock recording processing state: {}", guard.error().to_string());
    }
  }

  if (file_error && lock_error) {
    return std::unexpected(fmt::format("{}. Also failed to clear recording processing state: {}", *file_error,
                                       *lock_error));
  }
  if (file_error) return std::unexpected(*file_error);
  if (lock_error) return std::unexpected(*lock_error);
  return {};
}

}  // namespace orvel::recording
