// The global record shortcut: the text of systemRecordKey ("Ctrl+Shift+R") turned into a
// shortcut, registered with the global-shortcut facility; a release tells the interface to
// toggle the recording ("action-recording").
#pragma once

#include <expected>
#include <string>

#include "settings/setting.h"
#include "settings/settings_state.h"
#include "shell/app.h"
#include "shell/global_shortcut_facility.h"

namespace orvel::settings {

std::expected<shell::Shortcut, std::string> parse_shortcut(const SettingValue& value);

// Replaces whatever the facility holds by the shortcut of the setting (none when it is empty).
std::expected<void, std::string> register_shortcuts_from_settings(shell::App& app, SettingsState& state);

// The facility's handler.
void on_global_shortcut(shell::App& app, const shell::Shortcut& shortcut, shell::ShortcutState state);

// Commands.
std::expected<void, std::string> enable_keys(shell::App& app, SettingsState& state);
std::expected<void, std::string> disable_keys(shell::App& app);

}  // namespace orvel::settings
