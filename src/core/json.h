// JSON over nlohmann: writing records and payloads, and reading records with the messages
// of a derived reader ("missing field `key`", "unknown variant `x`, expected `a` or `b`",
// "invalid type: string \"x\", expected a boolean", ...).
//
// Records (field order) are `Record` (ordered_json); payloads built from a map are
// `Payload` (json, sorted keys). Output is compact unless pretty() is asked for.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::core::json {

using Record = nlohmann::ordered_json;
using Payload = nlohmann::json;

// Compact text (no whitespace). Invalid UTF-8 in a string is replaced, never thrown.
std::string compact(const Record& value);
std::string compact(const Payload& value);
// Two-space indentation; an empty array or object stays "[]" / "{}"; no final line break.
std::string pretty(const Record& value);

// ---- parsing -----------------------------------------------------------------------------

struct Position {
  std::size_t line = 1;    // 1-based
  std::size_t column = 0;  // characters before the position on its line

  std::string suffix() const;  // " at line 3 column 7"
};

// The position just after byte `offset` of `text` (offset 0: line 1 column 0).
Position position_in(std::string_view text, std::size_t offset);
// The position after the last character that is not whitespace: where a reader stands when
// it has taken the whole value.
Position end_of_value(std::string_view text);

enum class Duplicates {
  LastWins,  // a repeated key replaces the earlier value
  Keep,      // objects keep every occurrence in order, so read_record can refuse them
};

// Where each member of the top-level object or array of `text` sits, as byte offsets in the
// order written: the end of its key (objects only), the start and the end of its value. Meant
// for a text that parse() accepted, to name where a member's fault lies.
struct MemberSpan {
  std::size_t key_end = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};
std::vector<MemberSpan> member_spans(std::string_view text);

// How deep arrays and objects may nest in text from outside. Deeper values are refused before
// they are built: copying or printing one recurses once per level and would overflow the stack.
inline constexpr std::size_t kNestingLimit = 128;

// The offset of the first '[' or '{' (outside strings) that opens level limit + 1, if any.
std::optional<std::size_t> nesting_beyond(std::string_view text, std::size_t limit = kNestingLimit);

// Whether a reader's message may quote what it read. Answers from outside the program can hold
// secrets (a token, a signed address, a user's e-mail address): their messages give the reason
// and the place only ("invalid type: string, expected struct X", "... - invalid literal at line
// 1 column 3").
enum class Echo {
  Quoted,
  ReasonOnly,
};

// One JSON value with nothing but whitespace around it. Nesting deeper than kNestingLimit is
// "recursion limit exceeded at line 1 column 129". The error names line and column:
// "syntax error while parsing value - invalid literal; last read: 'x' at line 1 column 1".
std::expected<Record, std::string> parse(std::string_view text, Duplicates duplicates = Duplicates::LastWins,
                                         Echo echo = Echo::Quoted);

// ---- reader messages ---------------------------------------------------------------------

// How a value shows in a message: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x" (debug form), sequence, map; with Echo::ReasonOnly its kind alone (string, integer).
std::string unexpected(const Record& value, Echo echo = Echo::Quoted);
// invalid type: X, expected E
std::string invalid_type(const Record& value, std::string_view expected, Echo echo = Echo::Quoted);
std::string invalid_value(const Record& value, std::string_view expected);  // invalid value: X, expected E
std::string invalid_length(std::size_t length, std::string_view expected);  // invalid length N, expected E
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// "unknown variant `x`, expected `a` or `b`"
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// ---- readers -----------------------------------------------------------------------------

std::expected<bool, std::string> read_bool(const Record& value);          // "a boolean"
std::expected<std::string, std::string> read_string(const Record& value, Echo echo = Echo::Quoted);  // "a string"
std::expected<std::uint16_t, std::string> read_u16(const Record& value);
std::expected<std::uint32_t, std::string> read_u32(const Record& value);
std::expected<std::uint64_t, std::string> read_u64(const Record& value);
std::expected<std::int32_t, std::string> read_i32(const Record& value);
std::expected<std::int64_t, std::string> read_i64(const Record& value);
std::expected<double, std::string> read_f64(const Record& value);

// An enumeration member: the bare name ("input"), or an object with that name as its only
// key ({"input": null}, {"boolean": true}). `payload` is the object's member value, null
// for the bare name.
struct Variant {
  std::size_t index;
  const Record* payload;
};
std::expected<Variant, std::string> read_variant(const Record& value, std::span<const std::string_view> names);
// A member without data: the bare name, or the one-key object whose value is null.
std::expected<std::size_t, std::string> read_unit_variant(const Record& value,
                                                          std::span<const std::string_view> names);
// The data of a member that carries one ("invalid type: unit variant, expected newtype
// variant" for the bare name).
std::expected<const Record*, std::string> newtype_payload(const Variant& variant);

enum class Presence {
  Required,   // must be there, in an object and in an array
  Optional,   // may be missing from an object (none); an array must still hold it
  Defaulted,  // may be missing from both (default value)
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
};

// Called for each field found, with its index in `fields`; returns an error to stop.
using FieldReader = std::function<std::optional<std::string>(std::size_t field, const Record& value)>;

// Reads a record like a derived reader: an object by member name (unknown members ignored,
// a known one given twice refused, the first missing Required field in field order
// reported after all members were read) or an array by position (a short one gives
// "invalid length N, expected struct <Name> with <count> elements", a long one
// "invalid length N, expected fewer elements in array"); anything else
// "invalid type: X, expected struct <Name>".
std::expected<void, std::string> read_record(const Record& value, std::string_view struct_name,
                                             std::span<const FieldSpec> fields, const FieldReader& read,
                                             Echo echo = Echo::Quoted);

}  // namespace orvel::core::json
