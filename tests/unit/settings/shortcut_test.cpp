/*
 * Tests that turn a setting's text into a global shortcut, register the recording shortcut with
 * the shortcut facility, and react to that shortcut's key events. FakeShortcuts stands in for the
 * facility: it keeps each shortcut it accepts, counts unregister calls, and can be told to fail
 * either call with a chosen text. Before each test, the ShortcutSettings fixture installs the fake
 * and the test's SettingsState into the app and opens the main window. store_record_key writes a
 * one-entry settings file whose value the test supplies. The tests drive enable_keys,
 * disable_keys, update_setting and on_global_shortcut, then check the fake's list or the app's
 * events.
 */
#include "settings/shortcut.h"

#include <gtest/gtest.h>

#include "unit/settings/settings_fixture.h"

namespace orvel::settings {
namespace {
using shell::kAlt;
using shell::kControl;
using shell::kShift;
using shell::Shortcut;
using shell::ShortcutState;

// Records what is registered; can be told to refuse.
class FakeShortcuts : public shell::GlobalShortcuts {
 public:
  std::vector<Shortcut> registered;
  // When set, register_shortcut fails with this text and records nothing.
  std::optional<std::string> refuse_register;
  std::optional<std::string> refuse_unregister;
  // The count rises before the refusal check, so refused calls are counted too.
  int unregister_calls = 0;

  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) override {
    // The refusal is checked first, so a refused registration leaves `registered` unchanged.
    if (refuse_register) return std::unexpected(*refuse_register);
    registered.push_back(shortcut);
    return {};
  }
  std::expected<void, std::string> unregister_all() override {
    ++unregister_calls;
    // A refused unregister leaves the list as it was.
    if (refuse_unregister) return std::unexpected(*refuse_unregister);
    registered.clear();
    return {};
  }
};

// Each row pairs a text with its expected shortcut or its exact error. Modifiers are matched
// case-insensitively and in any order. Repeating a modifier ORs the same bit again, so
// "Ctrl+Ctrl+R" gives kControl alone. A letter key becomes "Key" plus the capital letter, a digit
// becomes "Digit" plus the digit, and no modifier gives 0.
TEST(ParseShortcut, texts_and_their_shortcuts_or_errors) {
  const struct {
    std::string text;
    std::optional<Shortcut> shortcut;
    // Null when the row expects a shortcut.
    const char* error;
  } cases[] = {
      {"Ctrl+Shift+R", Shortcut{kControl | kShift, "KeyR"}, nullptr},
      {"ctrl+shift+r", Shortcut{kControl | kShift, "KeyR"}, nullptr},
      {"Shift+CTRL+R", Shortcut{kControl | kShift, "KeyR"}, nullptr},
      {"Alt+5", Shortcut{kAlt, "Digit5"}, nullptr},
      {"R", Shortcut{0, "KeyR"}, nullptr},
      {"Ctrl+Ctrl+R", Shortcut{kControl, "KeyR"}, nullptr},
      {"", std::nullopt, "Shortcut string is empty"},
      {"Ctrl + R", std::nullopt, "Invalid shortcut format: key part must be a single character"},
      {"Ctrl+F1", std::nullopt, "Invalid shortcut format: key part must be a single character"},
      {"Ctrl+", std::nullopt, "Invalid shortcut format: key part must be a single character"},
      {"Ctrl+\xC3\xA9", std::nullopt, "Invalid shortcut format: key part must be a single character"},
      {"Win+F1", std::nullopt, "Invalid shortcut format: key part must be a single character"},
      {"Ctrl+%", std::nullopt, "Invalid shortcut format: key part must be A-Z or 0-9"},
      {"Meta+R", std::nullopt, "Unsupported modifier in shortcut: Meta"},
      {"Ctrl++R", std::nullopt, "Unsupported modifier in shortcut: "},
  };
  // The rows also show the order of the checks. The key part is checked before any modifier, so
  // "Win+F1" reports the key error and not the modifier. "Ctrl + R" fails on the key part " R",
  // which is two characters long. In "Ctrl++R" the empty piece between the two pluses is taken as
  // a modifier, which is why the error ends with an empty name.
  for (const auto& c : cases) {
    auto parsed = parse_shortcut(SettingValue(c.text));
    if (c.shortcut) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.shortcut) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
  // A value that is not a string is reported as an empty shortcut string.
  EXPECT_EQ(parse_shortcut(SettingValue(true)).error(), "Shortcut string is empty");
}

class ShortcutSettings : public test::SettingsFixture {
 protected:
  // Shared so the test can inspect the same object the app uses.
  std::shared_ptr<FakeShortcuts> facility = std::make_shared<FakeShortcuts>();

  void SetUp() override {
    app.manage<shell::GlobalShortcuts>(facility);
    // The no-op deleter gives the app a pointer to the fixture's own state without ownership, so
    // the app never deletes it.
    app.manage<settings::SettingsState>(std::shared_ptr<settings::SettingsState>(&state, [](settings::SettingsState*) {}));
    open_window("main");
  }

  // file_value goes into the JSON raw, so a test can store a string, a boolean or null. For
  // example, R"({"string":"Alt+5"})" ends the file with "value":{"string":"Alt+5"}}].
  void store_record_key(const std::string& file_value) {
    write_settings_text(R"([{"key":"systemRecordKey","label":"","description":"","settingType":"key","value":)" +
                        file_value + "}]");
  }
};

TEST_F(ShortcutSettings, enable_keys_replaces_every_shortcut_by_the_setting) {
  // A stale Alt+X registration shows that enable_keys clears everything before it registers the
  // setting's shortcut.
  facility->registered = {Shortcut{kAlt, "KeyX"}};
  store_record_key(R"({"string":"Ctrl+Shift+R"})");
  ASSERT_TRUE(enable_keys(app, state));
  EXPECT_EQ(facility->registered, (std::vector{Shortcut{kControl | kShift, "KeyR"}}));

  ASSERT_TRUE(disable_keys(app));
  EXPECT_TRUE(facility->registered.empty());
}

TEST_F(ShortcutSettings, enable_keys_fails_with_the_registration_texts) {
  const struct {
    const char* value;
    const char* error;  // none: succeeds with no shortcut
  } cases[] = {
      {R"({"string":""})", nullptr},
      {R"({"boolean":true})", "Shortcut string is empty"},
      {"null", "Setting 'system_record_key' not found"},
      {R"({"string":"Meta+R"})", "Unsupported modifier in shortcut: Meta"},
  };
  for (const auto& c : cases) {
    // A fresh state per row, so nothing loaded by an earlier row carries over.
    settings::SettingsState fresh;
    facility->registered = {Shortcut{kAlt, "KeyX"}};
    store_record_key(c.value);
    // An empty string succeeds and registers nothing, a boolean counts as empty, and a null value
    // makes the setting count as not found, under its snake_case name.
    auto enabled = enable_keys(app, fresh);
    if (c.error) EXPECT_EQ(enabled.error(), c.error) << c.value;
    else EXPECT_TRUE(enabled) << c.value;
    // Even when parsing fails, the old Alt+X is gone, because unregistering runs before parsing.
    EXPECT_TRUE(facility->registered.empty()) << c.value << ": every registration starts by removing all";
  }
}

TEST_F(ShortcutSettings, facility_failures_are_wrapped) {
  store_record_key(R"({"string":"Ctrl+R"})");
  facility->refuse_register = "BadAccess";
  // A refused registration is reported with a prefix in front of the facility's text.
  EXPECT_EQ(enable_keys(app, state).error(), "Failed to register shortcut: BadAccess");
  facility->refuse_unregister = "gone";
  // Once unregistering is refused, enable_keys reports that error instead of the register error,
  // since it unregisters first.
  EXPECT_EQ(enable_keys(app, state).error(), "Failed to unregister shortcuts: gone");
  EXPECT_EQ(disable_keys(app).error(), "Failed to unregister shortcuts: gone");
}

using WithoutFacility = test::SettingsFixture;

// No GlobalShortcuts is installed. Enabling the default setting and disabling both succeed, and
// only registering a real shortcut reports that the facility is missing.
TEST_F(WithoutFacility, only_an_actual_shortcut_fails) {
  EXPECT_TRUE(enable_keys(app, state)) << "the default setting registers nothing";
  EXPECT_TRUE(disable_keys(app));
  auto answer = update_setting(app, state, SettingKey::SystemRecordKey, std::string("Ctrl+R"));
  EXPECT_EQ(answer.error(), "Failed to register shortcut: the global-shortcut facility is not installed");
}

TEST_F(ShortcutSettings, update_of_the_record_key_reregisters_and_keeps_a_bad_value) {
  auto answer = update_setting(app, state, SettingKey::SystemRecordKey, std::string("Alt+7"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(facility->registered, (std::vector{Shortcut{kAlt, "Digit7"}}));

  // A value that fails to parse is refused, but the stored setting still changes and nothing stays
  // registered.
  auto refused = update_setting(app, state, SettingKey::SystemRecordKey, std::string("Ctrl+F1"));
  EXPECT_EQ(refused.error(), "Invalid shortcut format: key part must be a single character");
  EXPECT_TRUE(facility->registered.empty());
  EXPECT_EQ(get_setting_value(app, state, SettingKey::SystemRecordKey), SettingValue(std::string("Ctrl+F1")));

  // An empty string clears the shortcut and succeeds.
  ASSERT_TRUE(update_setting(app, state, SettingKey::SystemRecordKey, std::string()));
  EXPECT_TRUE(facility->registered.empty());
}

// Only the release of exactly the stored shortcut emits "action-recording". A press does not, and
// neither does a release whose modifiers differ.
TEST_F(ShortcutSettings, a_release_of_the_set_shortcut_emits_one_action_recording) {
  store_record_key(R"({"string":"Ctrl+Shift+R"})");
  const Shortcut pressed{kControl | kShift, "KeyR"};

  on_global_shortcut(app, pressed, ShortcutState::Pressed);
  EXPECT_TRUE(app.events_named("action-recording").empty()) << "a press only logs";
  on_global_shortcut(app, pressed, ShortcutState::Released);
  on_global_shortcut(app, Shortcut{kControl, "KeyR"}, ShortcutState::Released);  // not the setting's

  auto events = app.events_named("action-recording");
  ASSERT_EQ(events.size(), 1u);
  // A target of nullopt means the event is sent to every window.
  EXPECT_EQ(events[0].target, std::nullopt) << "to every window";
  EXPECT_TRUE(events[0].payload.is_null());
}

}  // namespace
}  // namespace orvel::settings
