/*
 * Parses JSON text into ordered Records and turns what a reader finds wrong into derived-reader
 * messages. parse first refuses a leading byte-order mark and over-deep nesting by scanning the
 * raw bytes, then drives nlohmann's SAX parser with a Builder, which keeps a stack of open
 * containers and can keep repeated keys. On failure, Builder's completion flag chooses between a
 * trailing-characters message and the library's reason, and position_in turns a byte offset into
 * line and column. The read_* functions and read_record check a Record's kind, range and shape and
 * return message text instead of throwing.
 */
#include "core/json.h"

#include "core/debug_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace orvel::core::json {
namespace {

constexpr auto kReplaceInvalidUtf8 = nlohmann::detail::error_handler_t::replace;

// Builds the value like nlohmann's own DOM parser, except that with Duplicates::Keep a
// repeated key is appended to the object instead of replacing the earlier value.
class Builder {
 public:
  using Sax = nlohmann::json_sax<Record>;

  Builder(Record& root, Duplicates duplicates) : root_(root), duplicates_(duplicates) {}

  bool null() { return add(Record(nullptr)); }
  bool boolean(bool value) { return add(Record(value)); }
  bool number_integer(Record::number_integer_t value) { return add(Record(value)); }
  bool number_unsigned(Record::number_unsigned_t value) { return add(Record(value)); }
  bool number_float(Record::number_float_t value, const std::string&) { return add(Record(value)); }
  bool string(std::string& value) { return add(Record(std::move(value))); }
  bool binary(Record::binary_t& value) { return add(Record::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Record::object()); }
  bool key(std::string& value) {
    key_ = std::move(value);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Record::array()); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse stop and return false; complete_ is left as it was, and parse
  // reads it to tell trailing text from a broken value.
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) {
    error_position_ = position;
    error_ = error.what();
    last_token_ = last_token;
    return false;
  }

  // The message without its quote of the token the lexer last read.
  std::string error_without_echo() const {
    // Only the first exact match of "; last read: '<token>'" is erased; a message worded otherwise
    // comes back unchanged.
    std::string text = error_;
    const std::string quote = "; last read: '" + last_token_ + "'";
    if (const auto at = text.find(quote); at != std::string::npos) text.erase(at, quote.size());
    return text;
  }

  std::size_t error_position() const { return error_position_; }
  bool complete() const { return complete_; }
  const std::string& error() const { return error_; }

 private:
  // Places a value in the container being built and returns where it now lives.
  Record* place(Record value) {
    // An empty stack means this is the root: a scalar completes the parse at once, a container
    // only when close empties the stack.
    if (stack_.empty()) {
      root_ = std::move(value);
      complete_ = !root_.is_structured();
      return &root_;
    }
    Record& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    auto& members = parent.get_ref<Record::object_t&>();
    // operator[] on the ordered map finds an equal key and overwrites its value where it stands; a
    // new key is appended at the end.
    if (duplicates_ == Duplicates::LastWins) {
      Record& slot = members[key_];
      slot = std::move(value);
      return &slot;
    }
    // ordered_map is a vector of pairs; appending directly keeps an earlier equal key.
    auto& entries = static_cast<Record::object_t::Container&>(members);
    // key_ is moved out here; a key event refills it before each later member of an object.
    entries.emplace_back(std::move(key_), std::move(value));
    return &entries.back().second;
  }

  bool add(Record value) {
    place(std::move(value));
    return true;
  }
  bool open(Record container) {
    // The parent does not grow while this container is open, so the pointer stays valid.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  // The value is complete once the outermost container closes, so any failure after that lies in
  // text following it.
  bool close() {
    stack_.pop_back();
    complete_ = stack_.empty();
    return true;
  }

  Record& root_;
  Duplicates duplicates_;
  // Pointers to the open containers, innermost last; each points into its parent or at root_.
  std::vector<Record*> stack_;
  std::string key_;
  bool complete_ = false;
  std::size_t error_position_ = 0;
  std::string error_;
  std::string last_token_;
};

// Where the first value of `text` ends; called only when that value parsed.
std::size_t end_of_first_value(std::string_view text) {
  // All-whitespace text ends at its size, as does a string or container whose end is never found.
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return text.size();
  // Literals have fixed lengths (true and null 4, false 5); a number runs while digits, signs,
  // dots or exponent letters follow, so '12.5e3]' ends at offset 6.
  switch (text[i]) {
    case 't': case 'n': return i + 4;
    case 'f': return i + 5;
    case '"': case '{': case '[': break;
    default: return std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
  }
  // Strings and containers are walked with a depth count, the byte after a backslash is skipped so
  // an escaped quote stays inside its string, and brackets inside strings are ignored; in
  // '{"a":[1]} x' the brace at offset 8 gives 9.
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>" → "<detail>"
std::string parse_error_detail(const std::string& what) {
  // The search for ': ' starts at the phrase 'parse error', or at 0 without it; with no ': ' at
  // all the message is kept whole.
  std::size_t at = what.find("parse error");
  std::size_t colon = what.find(": ", at == std::string::npos ? 0 : at);
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

// Unsigned and signed JSON integers are range-checked separately against Int; out of range is an
// invalid value, any non-integer (a float such as 1.0 included) an invalid type. So 70000 read as
// u16 gives "invalid value: integer `70000`, expected u16".
template <class Int>
std::expected<Int, std::string> read_integer(const Record& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(invalid_value(value, name));
    return static_cast<Int>(number);
  }
  if (value.is_number_integer()) {
    auto number = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (number < 0) return std::unexpected(invalid_value(value, name));
    } else {
      if (number < std::numeric_limits<Int>::min() || number > std::numeric_limits<Int>::max())
        return std::unexpected(invalid_value(value, name));
    }
    return static_cast<Int>(number);
  }
  return std::unexpected(invalid_type(value, name));
}

}  // namespace

std::string compact(const Record& value) { return value.dump(-1, ' ', false, kReplaceInvalidUtf8); }
std::string compact(const Payload& value) { return value.dump(-1, ' ', false, kReplaceInvalidUtf8); }
std::string pretty(const Record& value) { return value.dump(2, ' ', false, kReplaceInvalidUtf8); }

std::string Position::suffix() const { return fmt::format(" at line {} column {}", line, column); }

Position position_in(std::string_view text, std::size_t offset) {
  Position position;
  std::size_t line_start = 0;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  position.column = offset - line_start;
  return position;
}

Position end_of_value(std::string_view text) {
  std::size_t end = text.find_last_not_of(" \t\r\n");
  return position_in(text, end == std::string_view::npos ? 0 : end + 1);
}

// Runs over raw text before any parse, skipping strings and escapes as end_of_first_value does; a
// closer at depth 0 is ignored rather than underflowing. With limit 128 the offset of the 129th
// nested opener is returned.
std::optional<std::size_t> nesting_beyond(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Only the top level is walked, end_of_first_value jumping over each key and value, and the byte
// after a key is taken as its colon unchecked. For '{"a": 1, "b": [2]}' the spans are key_end 4
// with value 6 to 7, then key_end 12 with value 14 to 17.
std::vector<MemberSpan> member_spans(std::string_view text) {
  std::vector<MemberSpan> spans;
  const auto skip_space = [&](std::size_t i) { return std::min(text.find_first_not_of(" \t\r\n", i), text.size()); };
  std::size_t i = skip_space(0);
  if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return spans;
  const bool object = text[i] == '{';
  i = skip_space(i + 1);
  while (i < text.size() && text[i] != '}' && text[i] != ']') {
    MemberSpan span;
    if (object) {
      span.key_end = i + end_of_first_value(text.substr(i));
      i = skip_space(span.key_end);
      i = skip_space(i + 1);  // the colon
    }
    span.value_start = i;
    span.value_end = i + end_of_first_value(text.substr(i));
    spans.push_back(span);
    i = skip_space(span.value_end);
    if (i < text.size() && text[i] == ',') i = skip_space(i + 1);
  }
  return spans;
}

std::expected<Record, std::string> parse(std::string_view text, Duplicates duplicates, Echo echo) {
  // nlohmann skips a byte-order mark; a reader of plain JSON text must not.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected("expected value" + position_in(text, 1).suffix());
  // Checked before building, so an over-deep value is never created; the position named is one
  // byte past the offending opener.
  if (auto deep = nesting_beyond(text))
    return std::unexpected("recursion limit exceeded" + position_in(text, *deep + 1).suffix());
  Record root;
  Builder builder(root, duplicates);
  if (!Record::sax_parse(text.begin(), text.end(), &builder)) {
    // The library also fails on text after a complete value; the message then points at the first
    // non-space byte after it, so '1 x' gives column 3.
    if (builder.complete()) {
      // The value was whole; what follows it is the fault, named where it starts.
      std::size_t tail = std::min(text.find_first_not_of(" \t\r\n", end_of_first_value(text)), text.size());
      return std::unexpected("trailing characters" + position_in(text, tail + 1).suffix());
    }
    // parse_error_detail then drops the library's prefix with its own line and column wording,
    // leaving this file's suffix as the only position.
    const std::string message = echo == Echo::Quoted ? builder.error() : builder.error_without_echo();
    return std::unexpected(parse_error_detail(message) + position_in(text, builder.error_position()).suffix());
  }
  return root;
}

std::string unexpected(const Record& value, Echo echo) {
  const bool quoted = echo == Echo::Quoted;
  // Arrays and objects are named by kind even when quoted, so their contents never reach a
  // message; strings pass through debug_text, which escapes control and invisible characters.
  switch (value.type()) {
    case Record::value_t::null: return "null";
    case Record::value_t::boolean: return quoted ? fmt::format("boolean `{}`", value.get<bool>()) : "boolean";
    case Record::value_t::number_integer:
    case Record::value_t::number_unsigned: return quoted ? fmt::format("integer `{}`", value.dump()) : "integer";
    case Record::value_t::number_float: return quoted ? fmt::format("floating point `{}`", value.dump()) : "floating point";
    case Record::value_t::string: return quoted ? "string " + debug_text(value.get_ref<const std::string&>()) : "string";
    case Record::value_t::array: return "sequence";
    case Record::value_t::object: return "map";
    case Record::value_t::binary: return "byte array";
    case Record::value_t::discarded: break;
  }
  return "unit value";
}

std::string invalid_type(const Record& value, std::string_view expected, Echo echo) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value, echo), expected);
}

std::string invalid_value(const Record& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
  }
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) text += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  return text;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::expected<bool, std::string> read_bool(const Record& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

std::expected<std::string, std::string> read_string(const Record& value, Echo echo) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", echo));
  return value.get<std::string>();
}

std::expected<std::uint16_t, std::string> read_u16(const Record& value) { return read_integer<std::uint16_t>(value, "u16"); }
std::expected<std::uint32_t, std::string> read_u32(const Record& value) { return read_integer<std::uint32_t>(value, "u32"); }
std::expected<std::uint64_t, std::string> read_u64(const Record& value) { return read_integer<std::uint64_t>(value, "u64"); }
std::expected<std::int32_t, std::string> read_i32(const Record& value) { return read_integer<std::int32_t>(value, "i32"); }
std::expected<std::int64_t, std::string> read_i64(const Record& value) { return read_integer<std::int64_t>(value, "i64"); }

std::expected<double, std::string> read_f64(const Record& value) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "f64"));
  return value.get<double>();
}

std::expected<Variant, std::string> read_variant(const Record& value, std::span<const std::string_view> names) {
  // The pointers refer into `value`, which must outlive the returned Variant; a bare name leaves
  // payload null, telling it apart from {"x": null}, whose payload points at a null Record. The
  // first matching name wins.
  const std::string* name = nullptr;
  const Record* payload = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // Zero or several keys are an invalid value, not type: {} gives "invalid value: map, expected
    // map with a single key".
    if (value.size() != 1) return std::unexpected(invalid_value(value, "map with a single key"));
    auto member = value.begin();
    name = &member.key();
    payload = &member.value();
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return Variant{i, payload};
  }
  return std::unexpected(unknown_variant(*name, names));
}

std::expected<std::size_t, std::string> read_unit_variant(const Record& value,
                                                          std::span<const std::string_view> names) {
  auto variant = read_variant(value, names);
  if (!variant) return std::unexpected(std::move(variant.error()));
  // A present but null payload counts as unit, so {"input": null} reads like "input"; any other
  // payload is refused.
  if (variant->payload && !variant->payload->is_null())
    return std::unexpected(invalid_type(*variant->payload, "unit"));
  return variant->index;
}

std::expected<const Record*, std::string> newtype_payload(const Variant& variant) {
  if (!variant.payload) return std::unexpected("invalid type: unit variant, expected newtype variant");
  return variant.payload;
}

std::expected<void, std::string> read_record(const Record& value, std::string_view struct_name,
                                             std::span<const FieldSpec> fields, const FieldReader& read, Echo echo) {
  // Members are matched by name in fields order and unknown keys match nothing; each field's
  // reader runs as it is met, so its error wins over any missing-field check. A repeated key
  // reaches the duplicate check only when the text was parsed with Duplicates::Keep, since
  // LastWins leaves one member per key.
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (seen[i]) return std::unexpected(duplicate_field(key));
        seen[i] = true;
        if (auto error = read(i, member)) return std::unexpected(std::move(*error));
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required)
        return std::unexpected(missing_field(fields[i].name));
    }
    return {};
  }
  // Here Optional fields must be present too; only a Defaulted one may be absent. With two
  // Required fields, [1] gives "invalid length 1, expected struct S with 2 elements", the number
  // being the first absent field's index.
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i < value.size()) {
        if (auto error = read(i, value[i])) return std::unexpected(std::move(*error));
      } else if (fields[i].presence != Presence::Defaulted) {
        return std::unexpected(
            invalid_length(i, fmt::format("struct {} with {} elements", struct_name, fields.size())));
      }
    }
    // A long array is refused only after every field was read, so an element's own error comes
    // first.
    if (value.size() > fields.size())
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    return {};
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", struct_name), echo));
}

}  // namespace orvel::core::json
