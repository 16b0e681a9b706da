/*
 * Maps the setting keys and types to their JSON names and back, and writes settings as JSON. Each
 * enum value indexes parallel name tables, so the table order must match the enum numbering.
 * Readers resolve a name to its table index through the JSON helpers and cast it back to the enum.
 * The writers build objects key by key, so their member order follows the assignment order.
 */
#include "settings/setting.h"

#include <array>

namespace orvel::settings {
namespace {
namespace json = core::json;

// Indexed by SettingKey's value; reordering an entry silently renames a key in every JSON form.
constexpr std::array<std::string_view, 5> kKeyNames = {"enableNotifications", "autoUploadRecordings", "systemRecordKey",
                                                       "allowMultipleDevices", "opusFormat"};
constexpr std::array<std::string_view, 5> kKeyTexts = {"enable_notifications", "auto_upload_recordings",
                                                       "system_record_key", "allow_multiple_devices", "opus_format"};
// Indexed by SettingType: Boolean is 0, Key is 1.
constexpr std::array<std::string_view, 2> kTypeNames = {"boolean", "key"};
// Variant index 0 is read as a boolean, index 1 as a string, matching the branch in
// setting_value_from_json.
constexpr std::array<std::string_view, 2> kValueVariants = {"boolean", "string"};
}  // namespace

std::string_view setting_key_name(SettingKey key) { return kKeyNames[static_cast<std::size_t>(key)]; }
std::string_view setting_key_text(SettingKey key) { return kKeyTexts[static_cast<std::size_t>(key)]; }
std::string_view setting_type_name(SettingType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

std::expected<SettingKey, std::string> setting_key_from_json(const json::Record& value) {
  // The index found in kKeyNames is the enum value, so "opusFormat" gives index 4, OpusFormat.
  auto index = json::read_unit_variant(value, kKeyNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<SettingKey>(*index);
}

std::expected<SettingType, std::string> setting_type_from_json(const json::Record& value) {
  auto index = json::read_unit_variant(value, kTypeNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<SettingType>(*index);
}

std::expected<SettingValue, std::string> setting_value_from_json(const json::Record& value) {
  auto variant = json::read_variant(value, kValueVariants);
  if (!variant) return std::unexpected(variant.error());
  // The variant's single inner value; its type must then match the variant, so {"boolean": "yes"}
  // fails at read_bool.
  auto content = json::newtype_payload(*variant);
  if (!content) return std::unexpected(content.error());
  if (variant->index == 0) {
    auto flag = json::read_bool(**content);
    if (!flag) return std::unexpected(flag.error());
    return SettingValue(*flag);
  }
  auto text = json::read_string(**content);
  if (!text) return std::unexpected(text.error());
  return SettingValue(std::move(*text));
}

std::expected<SettingKey, std::string> setting_key_from_json(const nlohmann::json& value) {
  return setting_key_from_json(json::Record(value));
}

std::expected<SettingValue, std::string> setting_value_from_json(const nlohmann::json& value) {
  return setting_value_from_json(json::Record(value));
}

json::Record to_json(const SettingValue& value) {
  json::Record out = json::Record::object();
  // Only the alternative held is written, giving exactly one member.
  if (const bool* flag = std::get_if<bool>(&value)) out["boolean"] = *flag;
  else out["string"] = std::get<std::string>(value);
  return out;
}

json::Record to_json(const Setting& setting) {
  json::Record out = json::Record::object();
  out["key"] = setting_key_name(setting.key);
  out["label"] = setting.label;
  out["description"] = setting.description;
  out["settingType"] = setting_type_name(setting.setting_type);
  // An absent value or message is written as JSON null rather than left out.
  out["value"] = setting.value ? to_json(*setting.value) : json::Record(nullptr);
  out["message"] = setting.message ? json::Record(*setting.message) : json::Record(nullptr);
  return out;
}

json::Record to_json(const std::vector<Setting>& settings) {
  json::Record out = json::Record::array();
  // Settings keep their vector order in the array.
  for (const auto& setting : settings) out.push_back(to_json(setting));
  return out;
}

}  // namespace orvel::settings
