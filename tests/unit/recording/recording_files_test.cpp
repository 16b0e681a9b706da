// The side file beside a recording and the recording's file name.
#include "audio/recording/recording_file_name.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/recording_state.h"
#include "shell/headless_app.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvel::recording {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes exact for comparisons against the writer's output.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Fields in order: schema version, author, call start time, temporary flag; the author holds
// characters JSON must escape and non-ASCII bytes.
const RecordingMetadata kGolden{1, "ann \"the\" lee\\\t\x01/\xC3\xA9", 1767225600123, true};

TEST(RecordingMetadataText, matches_the_golden_side_file_byte_for_byte) {
  const auto text = serialize_recording_metadata(kGolden);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Compared to a checked-in fixture, so any change in layout or escaping fails here.
  EXPECT_EQ(*text, read_bytes(fs::path(ORVEL_FIXTURES) / "recording/side_file.orvel-recording.json"));
  EXPECT_EQ(text->back(), '}');  // no line feed at the end
  const auto back = deserialize_recording_metadata(*text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, kGolden);
}

TEST(RecordingMetadataText, writes_every_member_in_order_with_json_escapes) {
  struct Case {
    RecordingMetadata metadata;
    std::string text;
  };
  const Case cases[] = {
      {{1, "offline", 0, true},
       "{\n  \"schemaVersion\": 1,\n  \"recordedBy\": \"offline\",\n  \"callStartedAt\": 0,\n  \"temporary\": true\n}"},
      {{2, "\b\f\n\r\x1f", -5, false},
       "{\n  \"schemaVersion\": 2,\n  \"recordedBy\": \"\\b\\f\\n\\r\\u001f\",\n  \"callStartedAt\": -5,\n"
       "  \"temporary\": false\n}"},
  };
  for (const auto& c : cases) {
    const auto text = serialize_recording_metadata(c.metadata);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(deserialize_recording_metadata(*text).value(), c.metadata);
  }
  // A byte sequence that is not valid UTF-8 makes serialisation fail rather than emit it.
  EXPECT_FALSE(serialize_recording_metadata({1, "bad \xff byte", 0, true}).has_value());
}

TEST(RecordingMetadataReader, reads_the_record_forms_it_accepts) {
  struct Case {
    std::string_view json;
    RecordingMetadata expected;
  };
  // Accepted forms: members in any order with surrounding white space, a missing temporary read as
  // false, unknown members of any shape ignored (names are case-sensitive, so Temporary counts as
  // unknown), an array of three or four values in field order, and surrogate-pair and \/ escapes.
  const Case cases[] = {
      {R"({"schemaVersion":1,"recordedBy":"a","callStartedAt":5})", {1, "a", 5, false}},
      {R"(  {"temporary":true,"callStartedAt":-7,"recordedBy":"b","schemaVersion":4294967295} )" "\n\t",
       {4294967295u, "b", -7, true}},
      {R"({"schemaVersion":1,"x":{"y":[1,2.5,null,{"z":"\u00e9"}]},"recordedBy":"c","callStartedAt":1,"Temporary":7})",
       {1, "c", 1, false}},
      {R"([1,"x",5])", {1, "x", 5, false}},
      {R"([ 1 , "x" , 5 , true ])", {1, "x", 5, true}},
      {R"({"schemaVersion":1,"recordedBy":"\ud83d\ude00 \/","callStartedAt":9223372036854775807})",
       {1, "\xF0\x9F\x98\x80 /", 9223372036854775807, false}},
  };
  for (const auto& c : cases) {
    const auto record = deserialize_recording_metadata(c.json);
    ASSERT_TRUE(record.has_value()) << c.json << ": " << record.error();
    EXPECT_EQ(*record, c.expected) << c.json;
  }
}

TEST(RecordingMetadataReader, refuses_with_the_readers_messages) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Columns point at where the reader stopped: in the first case the 37-character object puts the
  // closing brace at column 37, and [1,"x"] ends at column 7. Version accepts 0 through 4294967295
  // and the start time any signed 64-bit value.
  const Case cases[] = {
      {R"({"schemaVersion":1,"callStartedAt":5})", "missing field `recordedBy` at line 1 column 37"},
      {"{\n  \"recordedBy\": \"a\"\n}", "missing field `schemaVersion` at line 3 column 1"},
      {R"({"schemaVersion":1,"recordedBy":"a"})", "missing field `callStartedAt` at line 1 column 36"},
      {R"({"temporary":true,"temporary":false})", "duplicate field `temporary` at line 1 column 29"},
      {R"([1,"x"])", "invalid length 2, expected struct RecordingMetadata with 4 elements at line 1 column 7"},
      {R"([])", "invalid length 0, expected struct RecordingMetadata with 4 elements at line 1 column 2"},
      {R"([1,"x",5,true,9])", "trailing characters at line 1 column 15"},
      {R"(5)", "invalid type: integer `5`, expected struct RecordingMetadata at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct RecordingMetadata at line 1 column 3"},
      {R"({"schemaVersion":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {R"({"schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 20"},
      {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
      {R"({"schemaVersion":1,"recordedBy":5})", "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"({"schemaVersion":1,"callStartedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 54"},
      {R"({"temporary":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {R"({"schemaVersion":1,"recordedBy":"a","callStartedAt":5} x)", "trailing characters at line 1 column 56"},
      // Syntax errors read as every JSON reader of the program reports them.
      {R"({"schemaVersion":1,)",
       "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 19"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
           "column 0"},
  };
  for (const auto& c : cases) {
    const auto record = deserialize_recording_metadata(c.json);
    ASSERT_FALSE(record.has_value()) << c.json;
    EXPECT_EQ(record.error(), c.error) << c.json;
  }
}

TEST(RecordingMetadataReader, takes_the_written_layout_directly_only_where_the_strict_reader_agrees) {
  // Builds each layout with the writer itself, so the direct reader sees exactly what a side file
  // holds.
  const auto written = [](RecordingMetadata m) { return serialize_recording_metadata(m).value(); };
  const std::string plain = written({1, "ann", 1765000000000, false});
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string text = plain;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string text;
    bool direct;  // read without the strict reader
  };
  // The cases mark the direct reader's limits: 999999999 and an 18-digit negative time are read
  // directly, while the u32 and i64 maxima, non-ASCII text, quotes, backslashes, DEL and every
  // hand-edited variant are left to the strict reader.
  const Case cases[] = {
      {plain, true},
      {written({0, "", 0, true}), true},
      {written({999'999'999, "Ann O'Neil (x) ~", -999'999'999'999'999'999, true}), true},
      // Left to the strict reader: it reads them, or refuses them with its own message.
      {written({4'294'967'295u, "ann", 1, false}), false},
      {written({1, "ann", 9'223'372'036'854'775'807, false}), false},
      {written({1, "Zo\xC3\xAB", 1, false}), false},
      {written({1, "a\"b\\c\x7f", 1, false}), false},
      {with(": 1,", ": 01,"), false},
      {with(": 1765000000000", ": -0"), false},
      {with(": 1765000000000", ": 1765000000000.0"), false},
      {with(": 1765000000000", ": 17650000000e2"), false},
      {with(": 1765000000000", ": 99999999999999999999"), false},
      {with("\"ann\"", "\"ann\\u0041\""), false},
      {with("\"ann\"", "\"ann"), false},
      {with("false", "0"), false},
      {with(",\n  \"temporary\": false", ""), false},
      {plain + "\n", false},
      {plain + " x", false},
      {plain.substr(0, plain.size() - 1), false},
      {" " + plain, false},
  };
  for (const auto& c : cases) {
    const auto direct = read_written_recording_metadata(c.text);
    EXPECT_EQ(direct.has_value(), c.direct) << c.text;
    // A leading space keeps any text from the direct reader and means the same JSON.
    const auto strict = deserialize_recording_metadata(" " + c.text);
    // Wherever the direct reader succeeds, it must agree with the strict one.
    if (direct) {
      EXPECT_EQ(strict, *direct) << c.text;
    }
    const auto read = deserialize_recording_metadata(c.text);
    // The public reader reaches the same outcome as the strict path for every text, whichever
    // route it takes.
    EXPECT_EQ(read.has_value(), strict.has_value()) << c.text;
    if (read && strict) {
      EXPECT_EQ(*read, *strict) << c.text;
    }
  }
}

TEST(RecordingMetadataFile, is_written_whole_beside_the_recording) {
  const fs::path folder = test::make_temp_dir("recordings");
  ASSERT_TRUE(write_recording_metadata(folder, "call", {1, "old", 1, true}).has_value());
  // Writing again over an existing side file replaces its contents.
  ASSERT_TRUE(write_recording_metadata(folder, "call", kGolden).has_value());
  EXPECT_EQ(read_bytes(folder / "call.orvel-recording.json"), serialize_recording_metadata(kGolden).value());
  // Only the side file: the temporary it went through is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

  // A missing folder is not created; the error names the full side-file path.
  const auto missing = write_recording_metadata(folder / "gone", "call", kGolden);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to write recording metadata '" + (folder / "gone/call.orvel-recording.json").string() +
                                 "': No such file or directory");
}

struct ClearTemporary : testing::Test {
  fs::path folder = test::make_temp_dir("recordings");
  shell::HeadlessApp app;
  // Held as a shared_ptr so the test reads the very state the app manages.
  std::shared_ptr<recording::RecordingProcessingState> processing = std::make_shared<recording::RecordingProcessingState>();

  void SetUp() override {
    app.manage(processing);
    processing->lock().value()->stems.insert("call");
  }
  bool busy() { return processing->lock().value()->stems.contains("call"); }
  // Throws while holding the lock, which leaves the state poisoned: later lock() calls return an
  // error instead of a guard.
  void poison() {
    try {
      auto guard = processing->lock().value();
      throw std::runtime_error("inside");
    } catch (const std::runtime_error&) {
    }
  }
};

TEST_F(ClearTemporary, keeps_the_three_fields_drops_other_members_and_frees_the_stem) {
  write_bytes(folder / "call.orvel-recording.json",
              R"({"schemaVersion":2,"recordedBy":"ann@x.io","extra":[1],"callStartedAt":-5,"temporary":true})");
  // The three known fields survive with temporary set to false; the unknown member is dropped from
  // the rewrite.
  ASSERT_TRUE(clear_temporary_metadata(app, folder, "call").has_value());
  EXPECT_EQ(read_bytes(folder / "call.orvel-recording.json"),
            serialize_recording_metadata({2, "ann@x.io", -5, false}).value());
  EXPECT_FALSE(busy());
}

TEST_F(ClearTemporary, reports_a_missing_side_file_and_still_frees_the_stem) {
  const auto result = clear_temporary_metadata(app, folder, "call");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to read recording metadata '" + (folder / "call.orvel-recording.json").string() +
                                "': No such file or directory");
  // No side file is created when there was none.
  EXPECT_FALSE(fs::exists(folder / "call.orvel-recording.json"));
  EXPECT_FALSE(busy());
}

// Both failures come back in one message: the parse error first, then the lock failure after
// "Also".
TEST_F(ClearTemporary, joins_a_parse_failure_and_a_poisoned_processing_state) {
  write_bytes(folder / "call.orvel-recording.json", "{");
  poison();
  const auto result = clear_temporary_metadata(app, folder, "call");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to parse recording metadata '" + (folder / "call.orvel-recording.json").string() +
                                "': syntax error while parsing object key - unexpected end of input; expected string "
                                "literal at line 1 column 1. Also failed to clear recording processing state: Failed "
                                "to lock recording processing state: poisoned lock: another task failed inside");
  EXPECT_EQ(read_bytes(folder / "call.orvel-recording.json"), "{");  // an unreadable file is left alone
}

TEST(RecordingFileName, sanitises_each_code_point) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // Characters not allowed in file names and control characters inside the name become
  // underscores, while white space (including Unicode spaces, tabs and U+0085) and dots are
  // trimmed from the ends; a name with nothing left gives nullopt.
  const Case cases[] = {
      {"  Ann: Lee?  ", "Ann_ Lee_"},
      {"a/b\\c", "a_b_c"},
      {"a\tb", "a_b"},
      {"\tAnn\t", "Ann"},
      {"x*y\"z<>|", "x_y_z___"},
      {"a\x7f" "b\xC2\x85" "c", "a_b_c"},                // DEL and U+0085 inside the name
      {"\xC2\xA0\xE3\x80\x80Zoë\xE2\x80\x83", "Zoë"},  // Unicode white space at the ends
      {".hidden.", "hidden"},
      {" . x", " x"},
      {"...", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xC2\x85", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_filename_part(c.in), c.out) << c.in;
}

TEST(RecordingFileName, gives_days_their_english_ordinal_suffix) {
  const std::pair<unsigned, std::string_view> cases[] = {{1, "st"},  {2, "nd"},  {3, "rd"},  {4, "th"},
                                                         {11, "th"}, {12, "th"}, {13, "th"}, {21, "st"},
                                                         {22, "nd"}, {23, "rd"}, {31, "st"}};
  // 11, 12 and 13 take "th" although their last digits are 1, 2 and 3.
  for (const auto& [day, suffix] : cases) EXPECT_EQ(ordinal_suffix(day), suffix) << day;
}

TEST(RecordingFileName, names_the_stem_after_the_user_and_the_local_time) {
  const ClockReading march{2026, 3, 3, 14, 5, 9, 0};
  struct Case {
    std::optional<RecordingUser> user;
    std::string stem;
    std::string author;
  };
  // The stem uses the sanitised display name, else the email's part before "@", the whole email
  // when it has no "@", or offline when that part is empty; the author is the trimmed email, or
  // offline when it is blank.
  const Case cases[] = {
      {std::nullopt, "offline - 2026 Mar 3rd 14-05-09", "offline"},
      {RecordingUser{"Studio A", " ann@x.io\t"}, "Studio A - 2026 Mar 3rd 14-05-09", "ann@x.io"},
      {RecordingUser{"...", "ann.lee@x.io"}, "ann.lee - 2026 Mar 3rd 14-05-09", "ann.lee@x.io"},
      {RecordingUser{"  ", "no-at-sign"}, "no-at-sign - 2026 Mar 3rd 14-05-09", "no-at-sign"},
      {RecordingUser{std::nullopt, "@x.io"}, "offline - 2026 Mar 3rd 14-05-09", "@x.io"},
      {RecordingUser{"a/b", "  "}, "a_b - 2026 Mar 3rd 14-05-09", "offline"},
      {RecordingUser{std::nullopt, std::nullopt}, "offline - 2026 Mar 3rd 14-05-09", "offline"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording_file_stem(c.user, march), c.stem);
    EXPECT_EQ(recording_author(c.user), c.author);
  }
  // Years are zero-padded to four digits, and hours, minutes and seconds to two.
  EXPECT_EQ(recording_file_stem(std::nullopt, {987, 12, 22, 0, 0, 0, 0}), "offline - 0987 Dec 22nd 00-00-00");
}

TEST(RecordingFileName, a_long_name_is_cut_to_fit_the_file_name_limit_at_a_character_boundary) {
  const ClockReading march{2026, 3, 3, 14, 5, 9, 0};
  const fs::path folder = test::make_temp_dir("long-name");
  // After the leading "a", a cut at the byte limit would fall inside a two-byte character.
  const std::string two_byte_characters = [] {
    std::string s = "a";
    for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
    return s;
  }();
  // Three long names: plain letters, spaces in the middle, and two-byte characters after one
  // letter.
  for (const std::string& name : {std::string(400, 'a'), "a" + std::string(300, ' ') + "b", two_byte_characters}) {
    const std::string stem = recording_file_stem(RecordingUser{name, std::nullopt}, march);
    EXPECT_LE(stem.size(), kMaxStemBytes);
    // The cut keeps whole characters, so the stem ends with a letter or a complete two-byte
    // sequence before the date; in the middle case the cut lands among the spaces, which are
    // trimmed back to the leading letter.
    EXPECT_TRUE(stem.ends_with("a - 2026 Mar 3rd 14-05-09") || stem.ends_with("\xC3\xA9 - 2026 Mar 3rd 14-05-09"))
        << stem;
    // Every file of the recording can be made, up to the side file's temporary with a counter.
    const fs::path longest = folder / (stem + " (99)" + std::string(kMetadataSuffix) + ".tmp-XXXXXX");
    EXPECT_TRUE(std::ofstream(longest).is_open()) << longest;
  }
}

}  // namespace
}  // namespace orvel::recording
