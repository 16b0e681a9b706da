// settings.json: its path, the strict reader with the merge onto the defaults, and the writer.
#include <algorithm>

#include "deployment.h"
#include "logs/log.h"
#include "platform/app_folders.h"
#include "platform/atomic_file.h"
#include "settings/settings_store.h"

namespace orvel::settings {
namespace {
namespace logs = orvel::logs;
namespace json = core::json;

// The six members of an element, in the order read_record hands their index to the reader: key,
// label, description and settingType required, value and message optional. The reader's switch
// depends on this order, so reordering or inserting a field changes which case handles it.
constexpr json::FieldSpec kFields[] = {
    {"key"}, {"label"}, {"description"}, {"settingType"}, {"value", json::Presence::Optional},
    {"message", json::Presence::Optional}};

// One element as a Setting; the file's repeated members are kept, so a field given twice is
// refused rather than silently overwritten.
std::expected<Setting, std::string> read_setting(const json::Record& element) {
  Setting setting{};
  // Called by read_record once per field with its index into kFields and its JSON value. A
  // returned string is the error that refuses the whole element, and nullopt means the field was
  // taken.
  auto read = [&](std::size_t field, const json::Record& v) -> std::optional<std::string> {
    auto fail = [](const std::string& error) { return std::optional<std::string>(error); };
    switch (field) {
      case 0: {
        auto key = setting_key_from_json(v);
        if (!key) return fail(key.error());
        setting.key = *key;
        return std::nullopt;
      }
      case 1:
      // Indices 1 and 2 share the string reading, and the ternary picks label or description.
      case 2: {
        auto text = json::read_string(v);
        if (!text) return fail(text.error());
        (field == 1 ? setting.label : setting.description) = std::move(*text);
        return std::nullopt;
      }
      case 3: {
        auto type = setting_type_from_json(v);
        if (!type) return fail(type.error());
        setting.setting_type = *type;
        return std::nullopt;
      }
      case 4: {
        // An explicit null value leaves setting.value unset instead of failing, the same as an
        // absent field.
        if (v.is_null()) return std::nullopt;
        auto value = setting_value_from_json(v);
        if (!value) return fail(value.error());
        setting.value = std::move(*value);
        return std::nullopt;
      }
      // Index 5 is message: null is accepted and leaves it unset, and anything else must be a
      // string.
      default: {
        if (v.is_null()) return std::nullopt;
        auto text = json::read_string(v);
        if (!text) return fail(text.error());
        setting.message = std::move(*text);
        return std::nullopt;
      }
    }
  };
  // Any failure from read_record is returned as this element's error, including a field given
  // twice, which the parse keeps because of Duplicates::Keep.
  if (auto done = json::read_record(element, "Setting", kFields, read); !done) return std::unexpected(done.error());
  return setting;
}
}  // namespace

// The schema of the file: parse_settings takes only values from the file and keeps these keys,
// labels, descriptions, types and order. A default that the file lacks keeps its value here, and a
// file entry whose key is not listed here is dropped.
std::vector<Setting> default_settings() {
  return {
      Setting{SettingKey::EnableNotifications, "Enable Notifications",
              "Receive notifications on your system, even when the application isn't open.", SettingType::Boolean,
              SettingValue(true), std::nullopt},
      Setting{SettingKey::SystemRecordKey, "Keyboard Shortcut for Recording",
              "If this is set, you can start or stop recording using this keyboard shortcut from anywhere on your "
              "system, even if the application isn't open.",
              SettingType::Key, SettingValue(std::string()), std::nullopt},
      Setting{SettingKey::AllowMultipleDevices, "Allow Multiple Devices",
              "When enabled, you can select more than one input or output device to record from simultaneously.",
              SettingType::Boolean, SettingValue(false), std::nullopt},
      Setting{SettingKey::OpusFormat, "Save recordings in OPUS format",
              "When enabled, all recordings will be saved in OPUS format, which is compressed and lower quality audio "
              "but has smaller file sizes.",
              SettingType::Boolean, SettingValue(true), std::nullopt},
  };
}

// The App argument is unused; the path depends only on the roaming data folder and the deployment
// identifier.
std::expected<std::filesystem::path, std::string> settings_file_path(shell::App&) {
  auto folder = platform::roaming_app_data_dir();
  if (!folder) return std::unexpected(std::string("Failed to get app data directory: unknown path"));
  return *folder / deployment::kIdentifier / "settings.json";
}

std::expected<std::vector<Setting>, std::string> parse_settings(std::string_view text) {
  // Repeated members are kept so that read_setting can refuse them instead of the parser silently
  // keeping one.
  auto parsed = json::parse(text, json::Duplicates::Keep);
  if (!parsed) return std::unexpected("Failed to parse settings file: " + parsed.error());
  if (!parsed->is_array())
    return std::unexpected(std::string("Failed to parse settings file: expected an array of settings"));

  std::vector<Setting> read;
  for (const json::Record& element : *parsed) {
    auto setting = read_setting(element);
    // A bad element is logged and skipped. Only a JSON syntax error or a non-array top level fails
    // the whole parse.
    if (setting) read.push_back(std::move(*setting));
    else logs::warn(kLogTarget, "Ignoring unrecognised settings entry: {}", setting.error());
  }
  // For each default, the first read entry with the same key supplies the value. Example: two
  // enableNotifications entries, false then true, yield false. A read entry whose value was null
  // or absent copies an empty value over the default.
  auto merged = default_settings();
  for (Setting& entry : merged) {
    auto found = std::find_if(read.begin(), read.end(), [&](const Setting& s) { return s.key == entry.key; });
    if (found != read.end()) entry.value = found->value;
  }
  return merged;
}

std::string serialise_settings(const std::vector<Setting>& settings) {
  return json::pretty(to_json(settings));
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& path,
                                                     const std::vector<Setting>& settings) {
  std::error_code error;
  // The error_code overload reports failure without throwing, and an existing folder is not an
  // error.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected("Failed to write settings file: " + error.message());
  auto written = platform::write_file_atomically(path, serialise_settings(settings));
  if (!written) return std::unexpected("Failed to write settings file: " + written.error());
  return {};
}

}  // namespace orvel::settings
