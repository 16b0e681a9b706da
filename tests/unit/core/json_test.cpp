/*
 * Tests the JSON layer. Record keeps insertion order and Payload sorts keys, and both are written
 * compactly or pretty. parse reports errors with a line and column, refuses over-deep nesting, and
 * either collapses or keeps duplicate keys. The read_ helpers give typed errors with fixed
 * wording, and read_record reads a struct from an object by name or from an array by position.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <array>

namespace orvel::core::json {
namespace {

// Fails the current test on a parse error but still returns an empty Record, so later checks keep
// running.
Record parsed(std::string_view text, Duplicates duplicates = Duplicates::LastWins) {
  auto value = parse(text, duplicates);
  EXPECT_TRUE(value) << text << ": " << value.error();
  return value.value_or(Record());
}

TEST(JsonWrite, records_keep_field_order_payloads_sort_keys_output_is_compact) {
  Record record;
  // Fields come out in the order they were set, while the Payload below sorts them alphabetically.
  record["status"] = "recording";
  record["elapsedMs"] = 1500;
  record["filename"] = nullptr;
  EXPECT_EQ(compact(record), R"({"status":"recording","elapsedMs":1500,"filename":null})");

  Payload payload;
  payload["title"] = "t";
  payload["data"] = Payload::object();
  payload["id"] = 1;
  EXPECT_EQ(compact(payload), R"({"data":{},"id":1,"title":"t"})");

  Record list = Record::array({Record{{"key", "a"}, {"value", Record{{"boolean", true}}}}});
  EXPECT_EQ(pretty(list), "[\n  {\n    \"key\": \"a\",\n    \"value\": {\n      \"boolean\": true\n    }\n  }\n]");
  EXPECT_EQ(pretty(Record::array()), "[]");
  EXPECT_EQ(compact(Record("q\"\\/\x01\x1f\b\f\n\r\t")), R"("q\"\\/\u0001\u001f\b\f\n\r\t")");
  // An invalid byte is written as the replacement character instead of raising an error.
  EXPECT_EQ(compact(Record(std::string("bad \xff"))), "\"bad \xEF\xBF\xBD\"") << "never throws";
}

TEST(JsonParse, errors_name_line_and_column) {
  struct Case {
    std::string text;
    std::string suffix;
  };
  // The column counts bytes on the error's line, so the empty text reports column 0. A trailing
  // error points at the first extra character: "12x" gives column 3 and "12 x" column 4.
  const std::vector<Case> cases = {
      {"x", " at line 1 column 1"},
      {"[1, 2", " at line 1 column 5"},
      {"{\"a\": 1}\n  tail", "trailing characters at line 2 column 3"},
      {"\"a]\" ]", "trailing characters at line 1 column 6"},
      {"12 x", "trailing characters at line 1 column 4"},
      {"12x", "trailing characters at line 1 column 3"},
      {"truex", "trailing characters at line 1 column 5"},
      {"[{\"k\":\"}\\\"\"}] ,", "trailing characters at line 1 column 15"},
      {"", " at line 1 column 0"},
      {"\xEF\xBB\xBF[]", " at line 1 column 1"},  // a byte-order mark is not JSON
  };
  for (const auto& c : cases) {
    auto value = parse(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_TRUE(value.error().ends_with(c.suffix)) << value.error();
    // Messages must not expose the library's exception prefix.
    EXPECT_EQ(value.error().find("json.exception"), std::string::npos) << value.error();
  }
  // Surrounding whitespace and a final newline are accepted.
  EXPECT_EQ(parse("  [1]\n ").value(), Record::array({1}));
}

TEST(JsonParse, nesting_deeper_than_the_limit_is_refused_before_it_is_built) {
  // Builds depth opening tokens, a 1, then depth closing tokens.
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Exactly kNestingLimit levels parse, for arrays and for objects alike, and one more level is
  // refused.
  EXPECT_TRUE(parse(nested(kNestingLimit, "[", "]")));
  EXPECT_TRUE(parse(nested(kNestingLimit, "{\"a\":", "}")));
  EXPECT_EQ(parse(nested(kNestingLimit + 1, "[", "]")).error(), "recursion limit exceeded at line 1 column 129");
  // Far deeper, as an object member beside another: copying it would overflow the stack.
  const std::string deep = nested(200'000, "[", "]");
  // Two such values in one object must fail cleanly under Keep without exhausting the stack.
  EXPECT_FALSE(parse("{\"a\":" + deep + ",\"b\":" + deep + "}", Duplicates::Keep));
  // Brackets inside strings are text.
  EXPECT_TRUE(parse("\"" + std::string(1000, '[') + "\""));
}

TEST(JsonParse, duplicate_keys_last_wins_or_kept_for_the_record_reader) {
  // With LastWins, a repeated key keeps its first position but takes the last value, so "a" stays
  // first with 3.
  EXPECT_EQ(compact(parsed(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // With Keep, every duplicate survives in place at any depth.
  EXPECT_EQ(compact(parsed(R"({"a":1,"b":{"c":[1,{"d":2,"d":3}]},"a":3})", Duplicates::Keep)),
            R"({"a":1,"b":{"c":[1,{"d":2,"d":3}]},"a":3})");
}

TEST(JsonRead, value_messages) {
  struct Case {
    std::string text;
    std::string (*read)(const Record&);
    std::string message;  // "" = reads
  };
  // Each adapter turns a read into its error text, or into an empty string on success.
  auto bool_error = [](const Record& v) { auto r = read_bool(v); return r ? std::string() : r.error(); };
  auto string_error = [](const Record& v) { auto r = read_string(v); return r ? std::string() : r.error(); };
  auto u32_error = [](const Record& v) { auto r = read_u32(v); return r ? std::string() : r.error(); };
  auto i64_error = [](const Record& v) { auto r = read_i64(v); return r ? std::string() : r.error(); };
  // Strings in errors are quoted and escaped, and numbers appear in backticks after their type.
  // u32 reaches 4294967295 but refuses 4294967296 and negatives. Integers refuse floats even when
  // whole, and i64 refuses 9223372036854775808.
  const std::vector<Case> cases = {
      {"true", bool_error, ""},
      {R"("yes")", bool_error, R"(invalid type: string "yes", expected a boolean)"},
      {R"("a\"b\n")", bool_error, R"(invalid type: string "a\"b\n", expected a boolean)"},
      {"null", bool_error, "invalid type: null, expected a boolean"},
      {"1", bool_error, "invalid type: integer `1`, expected a boolean"},
      {"1.5", string_error, "invalid type: floating point `1.5`, expected a string"},
      {"[]", string_error, "invalid type: sequence, expected a string"},
      {"{}", string_error, "invalid type: map, expected a string"},
      {"false", string_error, "invalid type: boolean `false`, expected a string"},
      {"4294967295", u32_error, ""},
      {"4294967296", u32_error, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32_error, "invalid value: integer `-1`, expected u32"},
      {"1.0", u32_error, "invalid type: floating point `1.0`, expected u32"},
      {"-5", i64_error, ""},
      {"9223372036854775808", i64_error, "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parsed(c.text)), c.message) << c.text;
  EXPECT_EQ(read_u32(parsed("7")).value(), 7u);
  EXPECT_EQ(read_i64(parsed("-5")).value(), -5);
}

TEST(JsonRead, variants) {
  constexpr std::array<std::string_view, 5> keys = {"enableNotifications", "autoUploadRecordings",
                                                    "systemRecordKey", "allowMultipleDevices", "opusFormat"};
  constexpr std::array<std::string_view, 2> sides = {"input", "output"};
  constexpr std::array<std::string_view, 1> single = {"only"};
  // A unit variant may be a bare string or a one-key map to null; the result is the name's index
  // in keys.
  EXPECT_EQ(read_unit_variant(parsed(R"("opusFormat")"), keys).value(), 4u);
  EXPECT_EQ(read_unit_variant(parsed(R"({"systemRecordKey":null})"), keys).value(), 2u);
  // The list of expected names is worded by count: one name alone, two joined with "or", more as
  // "one of" with commas.
  EXPECT_EQ(read_unit_variant(parsed(R"("useDefaultAudioDevices")"), keys).error(),
            "unknown variant `useDefaultAudioDevices`, expected one of `enableNotifications`, "
            "`autoUploadRecordings`, `systemRecordKey`, `allowMultipleDevices`, `opusFormat`");
  EXPECT_EQ(read_unit_variant(parsed(R"("Input")"), sides).error(),
            "unknown variant `Input`, expected `input` or `output`");
  EXPECT_EQ(read_unit_variant(parsed(R"("x")"), single).error(), "unknown variant `x`, expected `only`");

  constexpr std::array<std::string_view, 2> values = {"boolean", "string"};
  const Record tagged = parsed(R"({"boolean":true})");
  // read_variant gives the index and, for a map, its value. newtype_payload then refuses a bare
  // string, which carries no payload.
  auto variant = read_variant(tagged, values).value();
  EXPECT_EQ(variant.index, 0u);
  EXPECT_EQ(*newtype_payload(variant).value(), Record(true));
  EXPECT_EQ(newtype_payload(read_variant(parsed(R"("boolean")"), values).value()).error(),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(read_variant(parsed(R"({"boolean":true,"string":"a"})"), values).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_variant(parsed("null"), values).error(), "invalid type: null, expected string or map");
}

// Two records shaped like the program's: one with Option members (absent in an object,
// required by position) and one with a defaulted member.
constexpr std::array<FieldSpec, 6> kSettingFields = {{{"key"},
                                                      {"label"},
                                                      {"description"},
                                                      {"settingType"},
                                                      {"value", Presence::Optional},
                                                      {"message", Presence::Optional}}};
// temporary is Defaulted, so it may be left out both from an object and from the end of an array.
// By contrast, an array must still hold the Optional members of kSettingFields.
constexpr std::array<FieldSpec, 4> kMetadataFields = {
    {{"schemaVersion"}, {"recordedBy"}, {"callStartedAt"}, {"temporary", Presence::Defaulted}}};

// Reads each field as a string (a boolean for "temporary", integers for the numbers) and
// returns the error, or "" with the fields seen joined by commas.
std::string read_with(const Record& value, std::string_view name, std::span<const FieldSpec> fields) {
  std::string seen;
  // read_record calls back with the field's index into fields and its value, in the order the
  // fields appear in the input. A returned error ends the read with that message.
  auto result = read_record(value, name, fields, [&](std::size_t i, const Record& v) -> std::optional<std::string> {
    std::string_view field = fields[i].name;
    std::optional<std::string> error;
    if (field == "temporary") {
      if (auto r = read_bool(v); !r) error = r.error();
    } else if (field == "schemaVersion") {
      if (auto r = read_u32(v); !r) error = r.error();
    } else if (field == "callStartedAt") {
      if (auto r = read_i64(v); !r) error = r.error();
    } else if (!v.is_null()) {
      if (auto r = read_string(v); !r) error = r.error();
    }
    if (!error) seen += (seen.empty() ? "" : ",") + std::string(field);
    return error;
  });
  return result ? seen : result.error();
}

TEST(JsonRead, record_messages) {
  struct Case {
    std::string text;
    bool metadata;
    std::string outcome;
  };
  // In objects, fields are reported in input order, unknown keys are ignored even when repeated, a
  // missing required field is named and a repeated known field is refused. In arrays, every
  // non-Defaulted member is needed by position and extra elements are refused. Any other value is
  // refused with the struct's name.
  const std::vector<Case> cases = {
      {R"({"label":"l","key":"k","description":"d","settingType":"s","extra":[1]})", false,
       "label,key,description,settingType"},
      {R"({"label":"l"})", false, "missing field `key`"},
      {R"({"key":"k","label":"l","settingType":"s"})", false, "missing field `description`"},
      {R"({"key":"k","key":"k2","label":"l","description":"d","settingType":"s"})", false,
       "duplicate field `key`"},
      {R"({"key":"k","label":"l","description":"d","settingType":"s","other":1,"other":2})", false,
       "key,label,description,settingType"},
      {R"({"key":"k","label":5})", false, "invalid type: integer `5`, expected a string"},
      {R"(["k","l","d","s",null,null])", false, "key,label,description,settingType,value,message"},
      {R"(["k","l","d","s",null])", false, "invalid length 5, expected struct Setting with 6 elements"},
      {R"(["k","l","d","s",null,null,7])", false, "invalid length 7, expected fewer elements in array"},
      {R"("text")", false, R"(invalid type: string "text", expected struct Setting)"},
      {R"(7)", false, "invalid type: integer `7`, expected struct Setting"},
      {R"({"schemaVersion":1,"recordedBy":"x","callStartedAt":-5})", true, "schemaVersion,recordedBy,callStartedAt"},
      {R"([1,"x",5])", true, "schemaVersion,recordedBy,callStartedAt"},
      {R"([1,"x",5,true])", true, "schemaVersion,recordedBy,callStartedAt,temporary"},
      {R"([1,"x"])", true, "invalid length 2, expected struct RecordingMetadata with 4 elements"},
      {R"({"recordedBy":"x","callStartedAt":1})", true, "missing field `schemaVersion`"},
      {R"({"schemaVersion":-1,"recordedBy":"x","callStartedAt":1})", true,
       "invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":1,"recordedBy":"x","callStartedAt":1,"temporary":"yes"})", true,
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"schemaVersion":1,"recordedBy":"x","callStartedAt":1,"temporary":true,"temporary":false})", true,
       "duplicate field `temporary`"},
  };
  for (const auto& c : cases) {
    const Record value = parsed(c.text, Duplicates::Keep);
    std::string outcome = c.metadata ? read_with(value, "RecordingMetadata", kMetadataFields)
                                     : read_with(value, "Setting", kSettingFields);
    EXPECT_EQ(outcome, c.outcome) << c.text;
  }
}

TEST(JsonPosition, lines_and_columns) {
  const std::string text = "{\n  \"a\": 1\n}\n\n";
  // position_in counts lines from 1 and columns as the bytes before the offset on its line: offset
  // 3 is the second space after the newline, so column 1.
  EXPECT_EQ(position_in(text, 0).suffix(), " at line 1 column 0");
  EXPECT_EQ(position_in(text, 3).suffix(), " at line 2 column 1");
  EXPECT_EQ(end_of_value(text).suffix(), " at line 3 column 1");
}

}  // namespace
}  // namespace orvel::core::json
