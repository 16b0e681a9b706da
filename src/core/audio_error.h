// The one error value of the audio device and recording machinery.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

enum class DeviceType : std::uint8_t { Input = 0, Output = 1 };

std::string_view device_type_text(DeviceType type);   // "input" / "output"
std::string_view device_type_debug(DeviceType type);  // "Input" / "Output"
// Reads "input"/"output" (or {"input": null}); the error is the JSON reader's message
// ("unknown variant `Input`, expected `input` or `output`").
std::optional<DeviceType> device_type_from_json(const nlohmann::json& value, std::string* error);

enum class AudioErrorKind : std::uint8_t {
  GetDevicesFailure,
  SetDeviceFailure,
  RecordingStatusNotFound,
  DeviceNotFound,
  DeviceDisconnected,
  StreamCreationFailed,
  StreamStartFailed,
  StreamProcessingFailure,
  StreamStopFailed,
  RecordingStartFailed,
  RecordingProcessingFailure,
  RecordingStopFailed,
  NotificationFailed,
};

// A kind, plus the side for the six device-bound kinds.
struct AudioErrorCode {
  AudioErrorKind kind;
  std::optional<DeviceType> device;

  static AudioErrorCode plain(AudioErrorKind kind) { return {kind, std::nullopt}; }
  static AudioErrorCode on(AudioErrorKind kind, DeviceType device) { return {kind, device}; }
  bool operator==(const AudioErrorCode&) const = default;
};

bool carries_device_type(AudioErrorKind kind);
std::string_view audio_error_kind_name(AudioErrorKind kind);
std::string audio_error_code_debug(const AudioErrorCode& code);  // "DeviceNotFound(Input)"

struct AudioError {
  AudioErrorCode code;
  std::string message;

  AudioError(AudioErrorCode c, std::string m) : code(c), message(std::move(m)) {}
  AudioError(AudioErrorKind kind, std::string m) : code(AudioErrorCode::plain(kind)), message(std::move(m)) {}
  AudioError(AudioErrorKind kind, DeviceType device, std::string m)
      : code(AudioErrorCode::on(kind, device)), message(std::move(m)) {}

  nlohmann::ordered_json to_json() const;  // {"code": ..., "message": ...}
  std::string debug() const;               // AudioError { code: X, message: "..." }
  bool operator==(const AudioError&) const = default;
};

// Folds secondary failures into `primary`: "<primary> <note>: <first>; <second>". The code
// and device side stay the primary's; with no others the primary comes back unchanged.
AudioError join_error_messages(AudioError primary, const std::vector<AudioError>& others,
                               std::string_view note);

}  // namespace orvel
