// One entry of the settings list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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

}  // namespace orvel::settings
