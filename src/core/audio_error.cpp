/*
 * Names and serialises audio error codes. Two tables, each indexed by its enum's numeric value,
 * give the wire names of the device sides and of the kinds. In JSON a code with a device side
 * becomes a one-key object such as {"StreamStartFailed": "output"}, and a code without one becomes
 * the bare kind name. join_error_messages folds other failures' messages into a primary error.
 */
#include "core/audio_error.h"

#include "core/debug_text.h"
#include "core/error_text.h"
#include "core/json.h"

#include <array>
#include <fmt/format.h>

namespace orvel {
namespace {

// The position is the DeviceType value (0 Input, 1 Output). device_type_from_json casts the index
// it reads straight back to the enum, so this order must match the enum's.
constexpr std::array<std::string_view, 2> kDeviceTypeNames = {"input", "output"};

// Indexed by AudioErrorKind's value, so the entries follow the enum's declaration order. A new
// kind needs its name at the same position and a larger array size.
constexpr std::array<std::string_view, 13> kKindNames = {
    "GetDevicesFailure",       "SetDeviceFailure",         "RecordingStatusNotFound",
    "DeviceNotFound",          "DeviceDisconnected",       "StreamCreationFailed",
    "StreamStartFailed",       "StreamProcessingFailure",  "StreamStopFailed",
    "RecordingStartFailed",    "RecordingProcessingFailure", "RecordingStopFailed",
    "NotificationFailed",
};

}  // namespace

std::string_view device_type_text(DeviceType type) { return kDeviceTypeNames[static_cast<std::size_t>(type)]; }

std::string_view device_type_debug(DeviceType type) { return type == DeviceType::Input ? "Input" : "Output"; }

std::optional<DeviceType> device_type_from_json(const nlohmann::json& value, std::string* error) {
  // `error` may be null, in which case the reader's message is dropped.
  auto index = core::json::read_unit_variant(core::json::Record(value), kDeviceTypeNames);
  if (!index) {
    if (error) *error = std::move(index.error());
    return std::nullopt;
  }
  return static_cast<DeviceType>(*index);
}

bool carries_device_type(AudioErrorKind kind) {
  // Relies on the enum's order. The six kinds from DeviceNotFound through StreamStopFailed are the
  // device-bound ones, so reordering the enum changes this test.
  return kind >= AudioErrorKind::DeviceNotFound && kind <= AudioErrorKind::StreamStopFailed;
}

std::string_view audio_error_kind_name(AudioErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string audio_error_code_debug(const AudioErrorCode& code) {
  std::string_view name = audio_error_kind_name(code.kind);
  if (!code.device) return std::string(name);
  return fmt::format("{}({})", name, device_type_debug(*code.device));
}

nlohmann::ordered_json AudioError::to_json() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  std::string name(audio_error_kind_name(code.kind));
  // Goes by whether `device` is set, not by carries_device_type. For example, DeviceNotFound on
  // Input gives {"code": {"DeviceNotFound": "input"}, "message": ...}.
  if (code.device) json["code"] = nlohmann::ordered_json{{name, device_type_text(*code.device)}};
  else json["code"] = name;
  json["message"] = message;
  return json;
}

std::string AudioError::debug() const {
  return fmt::format("AudioError {{ code: {}, message: {} }}", audio_error_code_debug(code),
                     core::debug_text(message));
}

AudioError join_error_messages(AudioError primary, const std::vector<AudioError>& others,
                               std::string_view note) {
  if (others.empty()) return primary;
  std::vector<std::string> messages;
  messages.reserve(others.size());
  // Only the others' messages are kept; their codes and device sides are dropped.
  for (const auto& other : others) messages.push_back(other.message);
  primary.message = core::join_messages(primary.message, messages, note);
  return primary;
}

}  // namespace orvel
