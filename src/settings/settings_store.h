// The user's settings: settings.json in the application's data folder, cached in SettingsState.
// Loading never fails (a missing or damaged file gives the defaults); update_setting works from
// the file and applies the change's side effects at once.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/audio_error.h"
#include "settings/setting.h"
#include "settings/settings_state.h"
#include "shell/app.h"

namespace orvel::settings {

inline constexpr std::string_view kLogTarget = "orvel_recorder_lib::settings";

// Re-enumerates the devices and applies the selection to the fresh list. The setup step
// manages one of these; without it a change of allowMultipleDevices refreshes nothing.
struct DeviceRefresh {
  std::function<std::expected<void, AudioError>(shell::App&, SettingsState&)> run;
};

std::vector<Setting> default_settings();

// <roaming app data>/com.orvelhq.orvel-recorder/settings.json, or
// "Failed to get app data directory: unknown path".
std::expected<std::filesystem::path, std::string> settings_file_path(shell::App& app);

// Reads the file text and merges it onto the defaults: only values come from the file.
// Elements that cannot be read are skipped with a warning.
std::expected<std::vector<Setting>, std::string> parse_settings(std::string_view text);

// The pretty form: two-space indent, no line break after the closing bracket.
std::string serialise_settings(const std::vector<Setting>& settings);

// Replaces the file through a temporary in the same folder, so a crash or a full disk never
// leaves a broken file; the folder is created when missing.
std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     const std::vector<Setting>& settings);

std::vector<Setting> load_settings(shell::App& app, SettingsState& state);

// The first value stored for the key, or "Setting '{}' has no value set".
std::expected<SettingValue, std::string> get_setting_value(shell::App& app, SettingsState& state, SettingKey key);

// Commands.
std::vector<Setting> read_settings(shell::App& app, SettingsState& state);
std::expected<std::vector<Setting>, std::string> update_setting(shell::App& app, SettingsState& state, SettingKey key,
                                                                SettingValue value);

// The selection adjustments of a change of allowMultipleDevices.
std::vector<std::string> collect_selected_ids(const std::vector<AudioDevice>& devices);
void extend_selected_ids(std::unordered_set<std::string>& set, const std::vector<std::string>& ids);
void collapse_device_selection(SettingsStateData& state);

}  // namespace orvel::settings
