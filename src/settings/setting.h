// One entry of the settings list, and its JSON forms.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvel::settings {

enum class SettingKey : std::uint8_t {
  EnableNotifications = 0,
  AutoUploadRecordings = 1,
  SystemRecordKey = 2,
  AllowMultipleDevices = 3,
  OpusFormat = 4,
};

enum class SettingType : std::uint8_t { Boolean = 0, Key = 1 };

// {"boolean": true} or {"string": "..."}
using SettingValue = std::variant<bool, std::string>;

struct Setting {
  SettingKey key;
  std::string label;
  std::string description;
  SettingType setting_type;
  std::optional<SettingValue> value;
  std::optional<std::string> message;
  bool operator==(const Setting&) const = default;
};

std::string_view setting_key_name(SettingKey key);  // "enableNotifications"
std::string_view setting_key_text(SettingKey key);  // "enable_notifications", used in messages
std::string_view setting_type_name(SettingType type);

// Readers with the JSON reader's messages ("unknown variant `x`, expected one of ...",
// "invalid type: ..., expected ..."). A name is a string, or an object {"name": null}.
std::expected<SettingKey, std::string> setting_key_from_json(const core::json::Record& value);
std::expected<SettingType, std::string> setting_type_from_json(const core::json::Record& value);
// Exactly one member, "boolean" holding a boolean or "string" holding a string.
std::expected<SettingValue, std::string> setting_value_from_json(const core::json::Record& value);
// The same for command arguments.
std::expected<SettingKey, std::string> setting_key_from_json(const nlohmann::json& value);
std::expected<SettingValue, std::string> setting_value_from_json(const nlohmann::json& value);

nlohmann::ordered_json to_json(const SettingValue& value);
nlohmann::ordered_json to_json(const Setting& setting);  // members in field order
nlohmann::ordered_json to_json(const std::vector<Setting>& settings);

}  // namespace orvel::settings
