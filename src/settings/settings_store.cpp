/*
 * Serves the settings to the rest of the program from the cache in SettingsState, filling it from
 * settings.json on first use, and carries a changed setting through to the file, the cache and its
 * side effects. load_settings is the read path: the cache first, then the file merged onto the
 * defaults, then the bare defaults. update_setting always starts from the file, writes the changed
 * list back, refreshes the cache and only then re-registers the shortcut or adjusts the device
 * selection. The SettingsState lock is held only for short copies or edits, never across file
 * access or the device refresh.
 */
#include "settings/settings_store.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/text.h"
#include "logs/log.h"
#include "platform/app_folders.h"
#include "settings/shortcut.h"

namespace orvel::settings {
namespace {
namespace logs = orvel::logs;

// The whole file as UTF-8 text; nothing when it is missing, unreadable or not UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // Binary mode reads the bytes unchanged before the UTF-8 check.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // bad() catches a read error partway through. A file that is not valid UTF-8 counts as missing,
  // so load_settings falls back to the defaults without a warning.
  if (in.bad() || !core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

void store_cache(SettingsState& state, const std::vector<Setting>& settings) {
  // When the guard is empty, the cache keeps its old contents and no error is reported.
  if (auto guard = state.lock()) (*guard)->settings = settings;
}

// A change of allowMultipleDevices widens or collapses the selection, then the devices are
// enumerated afresh and the selection applied to them.
std::expected<void, std::string> apply_device_mode(shell::App& app, SettingsState& state, const SettingValue& value) {
  // Only a boolean value changes the selection; any other value type goes straight to the refresh.
  if (const bool* multiple = std::get_if<bool>(&value)) {
    if (auto guard = state.lock()) {
      SettingsStateData& data = **guard;
      // Enabling multiple devices adds the ids of the devices currently flagged as selected,
      // keeping any ids already in the set.
      if (*multiple) extend_selected_ids(data.selected_device_ids, collect_selected_ids(data.audio_devices));
      else collapse_device_selection(data);
    }
  }
  // Without a managed DeviceRefresh, or with an empty run, the selection change stands without
  // re-enumeration and the call succeeds.
  auto refresh = app.try_state<DeviceRefresh>();
  if (!refresh || !refresh->run) return {};
  if (auto refreshed = refresh->run(app, state); !refreshed)
    return std::unexpected("Failed to refresh audio devices: " + refreshed.error().message);
  return {};
}
}  // namespace

std::vector<Setting> load_settings(shell::App& app, SettingsState& state) {
  // A non-empty cache is returned as is, while an empty one falls through to the file. The guard
  // is released at the end of this statement, before any file access.
  if (auto guard = state.lock(); guard && !(*guard)->settings.empty()) return (*guard)->settings;

  auto path = settings_file_path(app);
  if (!path) return default_settings();

  std::vector<Setting> settings;
  // A missing or unreadable file gives the defaults silently, and nothing is written.
  if (auto text = read_text(*path); !text) {
    settings = default_settings();
  } else if (auto parsed = parse_settings(*text); !parsed) {
    logs::warn(kLogTarget, "Failed to load settings file, using defaults: {}", parsed.error());
    settings = default_settings();
  } else {
    settings = std::move(*parsed);
    // A file that parsed is rewritten in its merged form, so on disk unknown keys and bad elements
    // are dropped and missing defaults are added. A failed write only warns, and the merged list
    // is still used.
    if (auto written = write_settings_file(*path, settings); !written)
      logs::warn(kLogTarget, "Failed to persist sanitised settings file: {}", written.error());
  }
  // Defaults are cached too, so later calls normally skip the file.
  store_cache(state, settings);
  return settings;
}

std::expected<SettingValue, std::string> get_setting_value(shell::App& app, SettingsState& state, SettingKey key) {
  // Uses the first entry with the key. An entry that has the key but no value falls through to the
  // error.
  for (const Setting& setting : load_settings(app, state))
    if (setting.key == key && setting.value) return *setting.value;
  return std::unexpected(fmt::format("Setting '{}' has no value set", setting_key_text(key)));
}

std::vector<Setting> read_settings(shell::App& app, SettingsState& state) { return load_settings(app, state); }

std::expected<std::vector<Setting>, std::string> update_setting(shell::App& app, SettingsState& state, SettingKey key,
                                                                SettingValue value) {
  // Unlike load_settings, a missing path is an error here, because the change could not be saved.
  auto path = settings_file_path(app);
  if (!path) return std::unexpected(path.error());

  std::vector<Setting> settings;
  // The file, not the cache, is the base: a missing file starts from the defaults, but a file that
  // fails to parse aborts the update, so it is not overwritten.
  if (auto text = read_text(*path); !text) {
    settings = default_settings();
  } else {
    auto parsed = parse_settings(*text);
    if (!parsed) return std::unexpected(parsed.error());
    settings = std::move(*parsed);
  }

  // After the merge the keys are exactly those of default_settings, so this fails only for a key
  // that list does not contain.
  auto entry = std::find_if(settings.begin(), settings.end(), [&](const Setting& s) { return s.key == key; });
  if (entry == settings.end())
    return std::unexpected(fmt::format("Setting with key '{}' not found", setting_key_text(key)));
  entry->value = value;

  // The file is written before the cache is touched, so after a failed write the cache keeps its
  // old contents.
  if (auto written = write_settings_file(*path, settings); !written) return std::unexpected(written.error());
  store_cache(state, settings);

  // The side effects run after the new value is saved and cached, because
  // register_shortcuts_from_settings reads it back through load_settings. If one of them fails,
  // the error is returned but the change stays saved.
  if (key == SettingKey::SystemRecordKey) {
    if (auto registered = register_shortcuts_from_settings(app, state); !registered)
      return std::unexpected(registered.error());
  } else if (key == SettingKey::AllowMultipleDevices) {
    if (auto applied = apply_device_mode(app, state, value); !applied) return std::unexpected(applied.error());
  }
  return settings;
}

std::vector<std::string> collect_selected_ids(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& device : devices)
    if (device.is_selected) ids.push_back(device.id);
  return ids;
}

void extend_selected_ids(std::unordered_set<std::string>& set, const std::vector<std::string>& ids) {
  set.insert(ids.begin(), ids.end());
}

// Keeps one device per type, chosen in this order: selected and default, then selected, then
// default, then the first of that type. A type with no devices contributes nothing. Example:
// inputs A (selected), B (default, selected) and C (default) keep B.
void collapse_device_selection(SettingsStateData& state) {
  std::unordered_set<std::string> kept;
  for (DeviceType type : {DeviceType::Input, DeviceType::Output}) {
    const AudioDevice* chosen = nullptr;
    auto first = [&](auto&& wanted) {
      for (const auto& device : state.audio_devices)
        if (device.type == type && wanted(device)) return &device;
      return static_cast<const AudioDevice*>(nullptr);
    };
    chosen = first([](const AudioDevice& d) { return d.is_selected && d.is_default; });
    if (!chosen) chosen = first([](const AudioDevice& d) { return d.is_selected; });
    if (!chosen) chosen = first([](const AudioDevice& d) { return d.is_default; });
    if (!chosen) chosen = first([](const AudioDevice&) { return true; });
    if (chosen) kept.insert(chosen->id);
  }
  state.selected_device_ids = std::move(kept);
}

}  // namespace orvel::settings
