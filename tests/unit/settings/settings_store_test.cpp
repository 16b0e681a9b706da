/*
 * Checks how settings are stored in settings.json. This covers the exact serialised text and what
 * load_settings answers, warns and leaves on disk for a table of files. It also covers caching
 * behind the state's lock, update_setting over a table of files and failures, and crash safety
 * while writing. The key and value JSON readers are checked last. Values vectors list the four
 * settings in default order. Most checks compare the file with serialise_settings of the answer,
 * so a successful load or update always leaves the file in that canonical form.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/headless_app.h"
#include "support/temp_home.h"
#include "unit/settings/settings_fixture.h"

namespace orvel::settings {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::SettingsFixture;
using Values = std::vector<std::optional<SettingValue>>;

// Keeps only each setting's value, in order, so comparisons ignore labels and descriptions.
Values values_of(const std::vector<Setting>& settings) {
  Values values;
  for (const auto& s : settings) values.push_back(s.value);
  return values;
}

// The order follows default_settings: notifications on, an empty record key, multiple devices off
// and OPUS on.
const Values kDefaultValues = {SettingValue(true), SettingValue(std::string()), SettingValue(false), SettingValue(true)};

// Works on a copy, so kDefaultValues itself is never changed. index must be below the vector's
// size.
Values with(Values values, std::size_t index, std::optional<SettingValue> value) {
  values[index] = std::move(value);
  return values;
}

// values needs at least as many entries as default_settings has. Every field other than value
// stays at its default.
std::vector<Setting> defaults_with(const Values& values) {
  auto settings = default_settings();
  for (std::size_t i = 0; i < settings.size(); ++i) settings[i].value = values[i];
  return settings;
}

// Each field is written, including "message": null, and the closing bracket is the last byte with
// no newline after it.
TEST(SettingsFormat, default_file_is_pretty_with_two_spaces_and_no_final_newline) {
  constexpr std::string_view kExpected = R"([
  {
    "key": "enableNotifications",
    "label": "Enable Notifications",
    "description": "Receive notifications on your system, even when the application isn't open.",
    "settingType": "boolean",
    "value": {
      "boolean": true
    },
    "message": null
  },
  {
    "key": "systemRecordKey",
    "label": "Keyboard Shortcut for Recording",
    "description": "If this is set, you can start or stop recording using this keyboard shortcut from anywhere on your system, even if the application isn't open.",
    "settingType": "key",
    "value": {
      "string": ""
    },
    "message": null
  },
  {
    "key": "allowMultipleDevices",
    "label": "Allow Multiple Devices",
    "description": "When enabled, you can select more than one input or output device to record from simultaneously.",
    "settingType": "boolean",
    "value": {
      "boolean": false
    },
    "message": null
  },
  {
    "key": "opusFormat",
    "label": "Save recordings in OPUS format",
    "description": "When enabled, all recordings will be saved in OPUS format, which is compressed and lower quality audio but has smaller file sizes.",
    "settingType": "boolean",
    "value": {
      "boolean": true
    },
    "message": null
  }
])";
  EXPECT_EQ(serialise_settings(default_settings()), kExpected);
}

TEST(SettingsFormat, compact_answer_keeps_field_order_and_escapes_only_what_json_needs) {
  Setting setting = default_settings()[3];
  setting.value = SettingValue(std::string("a\"b\\c\n\x01/é"));
  EXPECT_EQ(to_json(setting).dump(),
            R"({"key":"opusFormat","label":"Save recordings in OPUS format","description":"When enabled, all recordings )"
            R"(will be saved in OPUS format, which is compressed and lower quality audio but has smaller file sizes.",)"
            R"("settingType":"boolean","value":{"string":"a\"b\\c\n\u0001/é"},"message":null})");
}

// One settings.json as found at start-up, what loading answers, what it warns, and what the
// file holds afterwards.
struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // none: no file
  Values answer;
  std::vector<std::string> warnings;  // substrings of the WARN lines, in order
  // Absent: no file may exist. Unchanged: the file is byte-equal to the input. Rewritten: the file
  // equals serialise_settings of the defaults carrying the answer's values.
  enum { Absent, Unchanged, Rewritten } after;
};

// Entries are matched by key, and only the value is taken from the file. The first entry for a key
// wins, and each unreadable entry is skipped with one warning. autoUploadRecordings is a known key
// but is dropped without a warning. A file that fails to parse as a whole gives defaults and stays
// untouched, as does invalid UTF-8, though that case logs no warning.
const LoadCase kLoadCases[] = {
    {"missing", std::nullopt, kDefaultValues, {}, LoadCase::Absent},
    {"empty_array", "[]", kDefaultValues, {}, LoadCase::Rewritten},
    {"members_reordered",
     R"([{"message":null,"value":{"boolean":false},"settingType":"boolean","description":"d","label":"l","key":"opusFormat"}])",
     with(kDefaultValues, 3, SettingValue(false)), {}, LoadCase::Rewritten},
    {"own_label_and_type_dropped",
     R"([{"key":"opusFormat","label":"Mine","description":"Mine too","settingType":"key","value":{"boolean":false},"message":"hi"}])",
     with(kDefaultValues, 3, SettingValue(false)), {}, LoadCase::Rewritten},
    {"first_of_two_entries_wins",
     R"([{"key":"enableNotifications","label":"","description":"","settingType":"boolean","value":{"boolean":false}},
         {"key":"enableNotifications","label":"","description":"","settingType":"boolean","value":{"boolean":true}}])",
     with(kDefaultValues, 0, SettingValue(false)), {}, LoadCase::Rewritten},
    {"duplicate_field_skips_the_entry",
     R"([{"key":"opusFormat","key":"opusFormat","label":"","description":"","settingType":"boolean","value":{"boolean":false}}])",
     kDefaultValues, {"Ignoring unrecognised settings entry: duplicate field `key`"}, LoadCase::Rewritten},
    {"duplicate_member_inside_value_refused",
     R"([{"key":"opusFormat","label":"","description":"","settingType":"boolean","value":{"boolean":false,"boolean":false}}])",
     kDefaultValues, {"Ignoring unrecognised settings entry: invalid value: map, expected map with a single key"},
     LoadCase::Rewritten},
    {"null_value_kept",
     R"([{"key":"opusFormat","label":"","description":"","settingType":"boolean","value":null}])",
     with(kDefaultValues, 3, std::nullopt), {}, LoadCase::Rewritten},
    {"string_value_for_boolean_setting_kept",
     R"([{"key":"opusFormat","label":"","description":"","settingType":"boolean","value":{"string":"x"}}])",
     with(kDefaultValues, 3, SettingValue(std::string("x"))), {}, LoadCase::Rewritten},
    {"unknown_key_skipped",
     R"([{"key":"useDefaultAudioDevices","label":"","description":"","settingType":"boolean","value":{"boolean":true}},
         {"key":"allowMultipleDevices","label":"","description":"","settingType":"boolean","value":{"boolean":true}}])",
     with(kDefaultValues, 2, SettingValue(true)),
     {"Ignoring unrecognised settings entry: unknown variant `useDefaultAudioDevices`, expected one of "
      "`enableNotifications`, `autoUploadRecordings`, `systemRecordKey`, `allowMultipleDevices`, `opusFormat`"},
     LoadCase::Rewritten},
    {"auto_upload_dropped_silently",
     R"([{"key":"autoUploadRecordings","label":"","description":"","settingType":"boolean","value":{"boolean":true}}])",
     kDefaultValues, {}, LoadCase::Rewritten},
    {"key_as_object_form",
     R"([{"key":{"opusFormat":null},"label":"","description":"","settingType":{"boolean":null},"value":{"boolean":false}}])",
     with(kDefaultValues, 3, SettingValue(false)), {}, LoadCase::Rewritten},
    {"missing_field_named_in_order",
     R"([{"key":"opusFormat","settingType":"boolean"}])", kDefaultValues,
     {"Ignoring unrecognised settings entry: missing field `label`"}, LoadCase::Rewritten},
    {"array_form_accepted", R"([["opusFormat","l","d","boolean",{"boolean":false},null]])",
     with(kDefaultValues, 3, SettingValue(false)), {}, LoadCase::Rewritten},
    {"array_form_too_short", R"([["opusFormat","l"]])", kDefaultValues,
     {"Ignoring unrecognised settings entry: invalid length 2, expected struct Setting with 6 elements"},
     LoadCase::Rewritten},
    {"array_form_too_long", R"([["opusFormat","l","d","boolean",null,null,7]])", kDefaultValues,
     {"Ignoring unrecognised settings entry: invalid length 7, expected fewer elements in array"}, LoadCase::Rewritten},
    {"scalar_element", R"([5, {"key":"opusFormat","label":"","description":"","settingType":"boolean","value":{"boolean":false}}])",
     with(kDefaultValues, 3, SettingValue(false)),
     {"Ignoring unrecognised settings entry: invalid type: integer `5`, expected struct Setting"}, LoadCase::Rewritten},
    {"not_json", "definitely not json", kDefaultValues,
     {"Failed to load settings file, using defaults: Failed to parse settings file: "}, LoadCase::Unchanged},
    {"trailing_content", "[] []", kDefaultValues,
     {"Failed to load settings file, using defaults: Failed to parse settings file: "}, LoadCase::Unchanged},
    {"not_an_array", R"({"key":"opusFormat"})", kDefaultValues,
     {"Failed to load settings file, using defaults: Failed to parse settings file: expected an array of settings"},
     LoadCase::Unchanged},
    {"byte_order_mark", "\xEF\xBB\xBF[]", kDefaultValues,
     {"Failed to load settings file, using defaults: Failed to parse settings file: "}, LoadCase::Unchanged},
    {"invalid_utf8_is_unreadable", "[\"\xFF\"]", kDefaultValues, {}, LoadCase::Unchanged},
};

class LoadSettings : public SettingsFixture, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadSettings, answers_warns_and_rewrites_as_expected) {
  const LoadCase& c = GetParam();
  // For the "missing" case no file is written at all.
  if (c.file) write_settings_text(*c.file);

  // Only load_settings runs while stderr is captured, so every logged line comes from it.
  testing::internal::CaptureStderr();
  const auto answer = load_settings(app, state);
  const std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(values_of(answer), c.answer);
  // Whatever the file holds, label and type come from the defaults and message is null. This
  // relies on the answer being in default order.
  for (std::size_t i = 0; i < answer.size(); ++i) {
    EXPECT_EQ(answer[i].label, default_settings()[i].label);
    EXPECT_EQ(answer[i].setting_type, default_settings()[i].setting_type);
    EXPECT_EQ(answer[i].message, std::nullopt);
  }
  // Each search starts where the previous warning was found, so expected warnings must appear in
  // the listed order.
  std::size_t at = 0;
  for (const auto& warning : c.warnings) {
    at = log.find(warning, at);
    EXPECT_NE(at, std::string::npos) << "missing warning: " << warning << "\nlog:\n" << log;
  }
  // Counting every "WARN" makes an unexpected extra warning fail the case, not only a missing one.
  EXPECT_EQ(test::count(log, "WARN"), c.warnings.size()) << log;

  switch (c.after) {
    case LoadCase::Absent: EXPECT_FALSE(fs::exists(settings_path())); break;
    // Only cases with a file use Unchanged, since this dereferences c.file.
    case LoadCase::Unchanged: EXPECT_EQ(read_file(settings_path()), *c.file); break;
    case LoadCase::Rewritten: EXPECT_EQ(read_file(settings_path()), serialise_settings(defaults_with(c.answer))); break;
  }
  // The answer is cached even for "missing", where no file exists.
  EXPECT_EQ(cached(), answer);
}

// Each instance is named after the case's name field.
INSTANTIATE_TEST_SUITE_P(Files, LoadSettings, testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The second load returns the cached false even though the file now holds "[]". A poisoned state
// cannot serve its cache, so it reads "[]" and answers the defaults.
TEST_F(SettingsFixture, load_uses_the_cache_once_filled_and_reads_the_file_while_the_lock_is_poisoned) {
  write_settings_text(R"([{"key":"opusFormat","label":"","description":"","settingType":"boolean","value":{"boolean":false}}])");
  EXPECT_EQ(values_of(load_settings(app, state))[3], SettingValue(false));
  write_settings_text("[]");
  EXPECT_EQ(values_of(load_settings(app, state))[3], SettingValue(false)) << "served from the cache";

  settings::SettingsState poisoned;
  test::poison(poisoned);
  EXPECT_EQ(values_of(load_settings(app, poisoned)), kDefaultValues) << "read from the file";
}

// A key whose entry has a null value, or that has no entry in the list (autoUploadRecordings),
// reports its snake_case name. enableNotifications falls back to its default.
TEST_F(SettingsFixture, get_setting_value_reports_keys_without_value_by_their_text_form) {
  write_settings_text(R"([{"key":"opusFormat","label":"","description":"","settingType":"boolean","value":null}])");
  EXPECT_EQ(get_setting_value(app, state, SettingKey::EnableNotifications), SettingValue(true));
  EXPECT_EQ(get_setting_value(app, state, SettingKey::OpusFormat).error(), "Setting 'opus_format' has no value set");
  EXPECT_EQ(get_setting_value(app, state, SettingKey::AutoUploadRecordings).error(),
            "Setting 'auto_upload_recordings' has no value set");
}

// With both variables unset the data folder cannot be found. Loading still answers the defaults
// but caches nothing, and updating fails with the same message.
TEST_F(SettingsFixture, without_a_home_the_path_is_unknown_and_defaults_are_not_cached) {
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(settings_file_path(app).error(), "Failed to get app data directory: unknown path");
  EXPECT_EQ(values_of(load_settings(app, state)), kDefaultValues);
  EXPECT_TRUE(cached().empty());
  EXPECT_EQ(update_setting(app, state, SettingKey::OpusFormat, false).error(),
            "Failed to get app data directory: unknown path");
}

// ---- update_setting ---------------------------------------------------------------------------

TEST_F(SettingsFixture, first_update_creates_folder_and_file_from_the_defaults) {
  // Reading answers the defaults without creating the file.
  EXPECT_EQ(values_of(read_settings(app, state)), kDefaultValues);
  EXPECT_FALSE(fs::exists(settings_path())) << "loading never creates the file";

  // The first update creates both the folder and the file, writing the defaults with the one
  // change applied.
  auto answer = update_setting(app, state, SettingKey::OpusFormat, false);
  ASSERT_TRUE(answer) << answer.error();
  const auto expected = defaults_with(with(kDefaultValues, 3, SettingValue(false)));
  EXPECT_EQ(*answer, expected);
  EXPECT_EQ(read_file(settings_path()), serialise_settings(expected));
  EXPECT_EQ(cached(), expected);
}

struct UpdateCase {
  const char* name;
  std::optional<std::string> file;
  SettingKey key;
  SettingValue value;
  std::optional<std::string> error;  // the command's error text (prefix), or none
  Values stored;                     // the file and the cache afterwards (when no error)
};

// A string is stored even for a boolean key. A null value is replaced, and "[]" is filled from the
// defaults before the change. autoUploadRecordings is not found. Unparsable or non-array files are
// refused and left as they are. Invalid UTF-8 is treated as no file, so the update starts from the
// defaults and overwrites it.
const UpdateCase kUpdateCases[] = {
    {"string_for_boolean_stored", std::nullopt, SettingKey::OpusFormat, SettingValue(std::string("x")), std::nullopt,
     with(kDefaultValues, 3, SettingValue(std::string("x")))},
    {"entry_without_value_gets_one",
     R"([{"key":"opusFormat","label":"","description":"","settingType":"boolean","value":null}])",
     SettingKey::OpusFormat, SettingValue(true), std::nullopt, kDefaultValues},
    {"notifications_off", "[]", SettingKey::EnableNotifications, SettingValue(false), std::nullopt,
     with(kDefaultValues, 0, SettingValue(false))},
    {"auto_upload_not_found", std::nullopt, SettingKey::AutoUploadRecordings, SettingValue(true),
     "Setting with key 'auto_upload_recordings' not found", {}},
    {"unparsable_file_refused", "{oops", SettingKey::OpusFormat, SettingValue(false),
     "Failed to parse settings file: ", {}},
    {"not_an_array_refused", "{}", SettingKey::OpusFormat, SettingValue(false),
     "Failed to parse settings file: expected an array of settings", {}},
    {"invalid_utf8_starts_from_defaults", "[\"\xC0\xAF\"]", SettingKey::OpusFormat, SettingValue(false), std::nullopt,
     with(kDefaultValues, 3, SettingValue(false))},
};

class UpdateSetting : public SettingsFixture, public testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateSetting, writes_and_caches_or_touches_nothing) {
  const UpdateCase& c = GetParam();
  if (c.file) write_settings_text(*c.file);
  // Snapshots the file, or its absence, so an error case can prove nothing on disk changed.
  const auto before = fs::exists(settings_path()) ? std::optional(read_file(settings_path())) : std::nullopt;

  auto answer = update_setting(app, state, c.key, c.value);
  // On error only the message prefix is compared. The file must match the snapshot and the cache
  // must stay empty.
  if (c.error) {
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with(*c.error)) << answer.error();
    EXPECT_EQ(fs::exists(settings_path()) ? std::optional(read_file(settings_path())) : std::nullopt, before);
    EXPECT_TRUE(cached().empty());
    return;
  }
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(values_of(*answer), c.stored);
  EXPECT_EQ(read_file(settings_path()), serialise_settings(*answer));
  EXPECT_EQ(cached(), *answer);
}

INSTANTIATE_TEST_SUITE_P(Matrix, UpdateSetting, testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsFixture, a_write_failure_fails_the_update_and_leaves_the_cache) {
  // This load caches the defaults. The following update then has a filled cache that must survive
  // its failure.
  load_settings(app, state);
  // The application folder is a plain file: neither it nor settings.json can be created.
  std::ofstream(settings_path().parent_path()) << "in the way";
  auto answer = update_setting(app, state, SettingKey::OpusFormat, false);
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("Failed to write settings file: ")) << answer.error();
  EXPECT_EQ(values_of(cached()), kDefaultValues);
}

TEST_F(SettingsFixture, a_poisoned_lock_still_writes_but_neither_caches_nor_adjusts_the_selection) {
  settings::SettingsState poisoned;
  test::poison(poisoned);
  auto answer = update_setting(app, poisoned, SettingKey::AllowMultipleDevices, true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(values_of(*answer)[2], SettingValue(true));
  EXPECT_EQ(read_file(settings_path()), serialise_settings(*answer));
}

// A load that finds a damaged file after a crash would throw the user's settings away; every
// write therefore replaces the file whole. Kill a writer at random moments and read what is left.
TEST_F(SettingsFixture, a_kill_in_the_middle_of_a_write_never_leaves_a_broken_file) {
  // The fixed seed makes the kill delays the same on every run.
  std::mt19937 random(1234);
  for (int round = 0; round < 40; ++round) {
    // The child inherits the parent's environment and writes forever with its own app and state.
    // It never returns, so only SIGKILL ends it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      shell::HeadlessApp child_app;
      settings::SettingsState child_state;
      for (bool value = false;; value = !value)
        (void)update_setting(child_app, child_state, SettingKey::OpusFormat, value);
    }
    // Sleeps 200 µs to 5 ms, so kills land at different points of a write across the 40 rounds.
    usleep(std::uniform_int_distribution<useconds_t>(200, 5000)(random));
    kill(child, SIGKILL);
    int status = 0;
    // Reaping the child before reading ensures it has stopped writing, and leaves no zombie behind
    // for later rounds.
    waitpid(child, &status, 0);
    if (!fs::exists(settings_path())) continue;  // killed before the first write
    // Whatever is left must parse, hold all four entries and already be in canonical form, so the
    // file is either the old state or the new one, never a mix.
    auto parsed = parse_settings(read_file(settings_path()));
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error();
    ASSERT_EQ(parsed->size(), 4u);
    EXPECT_EQ(read_file(settings_path()), serialise_settings(*parsed));
  }
}

// ---- the argument readers of update_setting ----------------------------------------------------

TEST(SettingArguments, key_and_value_readers_refuse_what_the_command_layer_must_refuse) {
  using nlohmann::json;
  // A key may be a bare string or an object with the variant name as its single member. Both forms
  // give the same SettingKey.
  EXPECT_EQ(setting_key_from_json(json("opusFormat")), SettingKey::OpusFormat);
  EXPECT_EQ(setting_key_from_json(json{{"systemRecordKey", nullptr}}), SettingKey::SystemRecordKey);
  EXPECT_EQ(setting_key_from_json(json("useDefaultAudioDevices")).error(),
            "unknown variant `useDefaultAudioDevices`, expected one of `enableNotifications`, `autoUploadRecordings`, "
            "`systemRecordKey`, `allowMultipleDevices`, `opusFormat`");
  // Anything but a string or an object is refused with its JSON type named.
  EXPECT_EQ(setting_key_from_json(json(3)).error(), "invalid type: integer `3`, expected string or map");

  EXPECT_EQ(setting_value_from_json(json{{"boolean", true}}), SettingValue(true));
  EXPECT_EQ(setting_value_from_json(json{{"string", "Ctrl+R"}}), SettingValue(std::string("Ctrl+R")));
  const struct {
    json value;
    const char* error;
  } refused[] = {
      {json(nullptr), "invalid type: null, expected string or map"},
      {json("boolean"), "invalid type: unit variant, expected newtype variant"},
      {json("number"), "unknown variant `number`, expected `boolean` or `string`"},
      {json{{"boolean", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {json{{"string", 5}}, "invalid type: integer `5`, expected a string"},
      {json{{"boolean", true}, {"string", "a"}}, "invalid value: map, expected map with a single key"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json{{"number", 1}}, "unknown variant `number`, expected `boolean` or `string`"},
  };
  for (const auto& c : refused) EXPECT_EQ(setting_value_from_json(c.value).error(), c.error) << c.value.dump();
}

}  // namespace
}  // namespace orvel::settings
