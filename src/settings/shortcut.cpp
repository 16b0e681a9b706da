/*
 * Turns the systemRecordKey setting into a global shortcut and reacts when that shortcut fires.
 * register_shortcuts_from_settings clears whatever the facility holds, reads the setting through
 * load_settings, parses it with parse_shortcut and registers the result; an empty setting leaves
 * nothing registered. on_global_shortcut re-reads and re-parses the setting on every event and
 * acts only when the event matches it. It logs a press and emits action-recording for any other
 * state. The facility is looked up as managed state, so without it unregistering does nothing but
 * registering is an error.
 */
#include "settings/shortcut.h"

#include <cctype>
#include <string_view>
#include <vector>

#include "logs/log.h"
#include "settings/settings_store.h"

namespace orvel::settings {
namespace {
namespace logs = orvel::logs;
// Log target for the handler's messages, separate from the settings kLogTarget.
constexpr std::string_view kShellTarget = "orvel_recorder_lib";

std::string lower(std::string_view text) {
  std::string out(text);
  // ASCII lowercasing; the unsigned char cast keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::expected<std::shared_ptr<shell::GlobalShortcuts>, std::string> facility(shell::App& app) {
  if (auto shortcuts = app.try_state<shell::GlobalShortcuts>()) return shortcuts;
  return std::unexpected(std::string("the global-shortcut facility is not installed"));
}

// Without the facility (no X display) nothing can be registered, so nothing needs removing.
std::expected<void, std::string> unregister_all(shell::App& app) {
  auto shortcuts = app.try_state<shell::GlobalShortcuts>();
  if (!shortcuts) return {};
  if (auto done = shortcuts->unregister_all(); !done)
    return std::unexpected("Failed to unregister shortcuts: " + done.error());
  return {};
}
}  // namespace

std::expected<shell::Shortcut, std::string> parse_shortcut(const SettingValue& value) {
  const std::string* text = std::get_if<std::string>(&value);
  // Non-string values and the empty string are refused with the same error.
  if (!text || text->empty()) return std::unexpected(std::string("Shortcut string is empty"));

  std::vector<std::string_view> parts;
  std::string_view rest = *text;
  // Splits on every '+': all pieces but the last are modifiers, and the last is the key. Example:
  // "Ctrl+Shift+R" gives parts "Ctrl" and "Shift" with key "R". "Ctrl++" gives parts "Ctrl" and ""
  // with an empty key, which fails the size check.
  for (auto plus = rest.find('+'); plus != std::string_view::npos; plus = rest.find('+')) {
    parts.push_back(rest.substr(0, plus));
    rest.remove_prefix(plus + 1);
  }
  const std::string_view key_part = rest;

  if (key_part.size() != 1)
    return std::unexpected(std::string("Invalid shortcut format: key part must be a single character"));
  logs::debug(kLogTarget, "Parsing key part of shortcut: {}", key_part);
  shell::Shortcut shortcut;
  // The key is uppercased, so "r" and "R" both give "KeyR"; a digit gives a code such as "Digit5".
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(key_part[0])));
  if (key >= 'A' && key <= 'Z') {
    shortcut.code = fmt::format("Key{}", key);
    logs::debug(kLogTarget, "Parsing key part of shortcut: {}", shortcut.code);
  } else if (key >= '0' && key <= '9') {
    shortcut.code = fmt::format("Digit{}", key);
    logs::debug(kLogTarget, "Parsing digit key part of shortcut: {}", shortcut.code);
  } else {
    return std::unexpected(std::string("Invalid shortcut format: key part must be A-Z or 0-9"));
  }

  // Modifiers match case-insensitively and are ORed, so a repeated one is accepted. An empty
  // piece, as in "Ctrl++R", is an unsupported modifier. A string with no '+' gives a shortcut with
  // no modifiers.
  for (std::string_view part : parts) {
    const std::string name = lower(part);
    if (name == "alt") shortcut.modifiers |= shell::kAlt;
    else if (name == "ctrl") shortcut.modifiers |= shell::kControl;
    else if (name == "shift") shortcut.modifiers |= shell::kShift;
    else return std::unexpected(fmt::format("Unsupported modifier in shortcut: {}", part));
  }
  logs::debug(kLogTarget, "Registering shortcut with modifiers {} and code {}",
              shell::modifiers_text(shortcut.modifiers), shortcut.code);
  return shortcut;
}

std::expected<void, std::string> register_shortcuts_from_settings(shell::App& app, SettingsState& state) {
  logs::debug(kLogTarget, "Enabling all keyboard shortcuts");
  // Unregistering comes first, so when any later step fails the facility is left holding no
  // shortcut.
  if (auto cleared = unregister_all(app); !cleared) return cleared;

  const auto settings = load_settings(app, state);
  auto entry = std::find_if(settings.begin(), settings.end(),
                            [](const Setting& s) { return s.key == SettingKey::SystemRecordKey; });
  // Fails when the entry is missing or holds no value.
  if (entry == settings.end() || !entry->value)
    return std::unexpected(fmt::format("Setting '{}' not found", setting_key_text(SettingKey::SystemRecordKey)));
  // An empty string is the default and means no shortcut, so the call succeeds with nothing
  // registered. A non-string value goes on to parse_shortcut, which refuses it.
  if (const auto* text = std::get_if<std::string>(&*entry->value); text && text->empty()) {
    logs::debug(kLogTarget, "Skipping registration of empty shortcut for setting '{}'",
                setting_key_text(SettingKey::SystemRecordKey));
    return {};
  }
  auto shortcut = parse_shortcut(*entry->value);
  if (!shortcut) return std::unexpected(shortcut.error());
  auto shortcuts = facility(app);
  // A missing facility is reported the same way as a failed registration.
  auto registered = shortcuts ? (*shortcuts)->register_shortcut(*shortcut) : std::unexpected(shortcuts.error());
  if (!registered) return std::unexpected("Failed to register shortcut: " + registered.error());
  return {};
}

void on_global_shortcut(shell::App& app, const shell::Shortcut& shortcut, shell::ShortcutState state) {
  // Events that arrive before SettingsState is managed are ignored.
  auto app_state = app.try_state<SettingsState>();
  if (!app_state) return;
  auto value = get_setting_value(app, *app_state, SettingKey::SystemRecordKey);
  if (!value) return;
  auto wanted = parse_shortcut(*value);
  // Events for any other shortcut are ignored, as are all events while the setting cannot be read
  // or parsed.
  if (!wanted || *wanted != shortcut) return;
  // Only a press is ignored, apart from a log line; any other state emits the toggle, so one press
  // and release toggles recording once.
  if (state == shell::ShortcutState::Pressed) {
    logs::debug(kShellTarget, "System Record Key Pressed!");
    return;
  }
  // When the emit fails, a send-error event carries the message to the pages (its own failure is
  // ignored), and the message is logged.
  if (auto emitted = app.emit_all("action-recording", nullptr); !emitted) {
    const std::string message = fmt::format("Failed to emit action-recording event: {}", emitted.error());
    (void)app.emit_all("send-error", shell::Json{{"message", message}});
    logs::error(kShellTarget, "{}", message);
  }
}

std::expected<void, std::string> enable_keys(shell::App& app, SettingsState& state) {
  return register_shortcuts_from_settings(app, state);
}

std::expected<void, std::string> disable_keys(shell::App& app) {
  logs::debug(kLogTarget, "Disabling all keyboard shortcuts");
  return unregister_all(app);
}

}  // namespace orvel::settings
