/*
 * Device commands: each gets the settings state under the field name "state" through with_states,
 * then reads its arguments. The audio calls' results become null or the error's JSON through
 * audio_answer, except the device list, which is returned as JSON.
 */
#include "app/commands.h"

#include "audio/devices.h"
#include "settings/settings_state.h"

namespace orvel::app::commands {
namespace {

// Turns the out-parameter error of device_type_from_json into the std::expected form read_with
// needs. The text is then prefixed with the key by CommandInput::invalid.
std::expected<DeviceType, std::string> read_device_type(const shell::Json& value) {
  std::string error;
  if (auto type = device_type_from_json(nlohmann::json(value), &error)) return *type;
  return std::unexpected(error);
}

}  // namespace

shell::InvokeResult get_audio_devices(CommandInput& in) {
  return in.with_states<settings::SettingsState>({"state"}, [](auto& state) -> shell::InvokeResult {
    auto devices = audio::get_audio_devices(state);
    if (!devices) return std::unexpected(shell::Json(devices.error().to_json()));
    return shell::Json(*devices);
  });
}

shell::InvokeResult refresh_audio_devices(CommandInput& in) {
  return in.with_states<settings::SettingsState>(
      {"state"}, [](auto& state) { return audio_answer(audio::refresh_audio_devices(state)); });
}

shell::InvokeResult set_selected_device(CommandInput& in) {
  // The state is read first, then deviceId, then deviceType; the first failure in that order
  // answers the call.
  return in.with_states<settings::SettingsState>({"state"}, [&](auto& state) -> shell::InvokeResult {
    auto id = in.string("deviceId");
    if (!id) return std::unexpected(id.error());
    auto type = in.read_with("deviceType", read_device_type);
    if (!type) return std::unexpected(type.error());
    return audio_answer(audio::set_selected_device(state, *id, *type));
  });
}

shell::InvokeResult toggle_selected_device(CommandInput& in) {
  return in.with_states<settings::SettingsState>({"state"}, [&](auto& state) -> shell::InvokeResult {
    auto id = in.string("deviceId");
    if (!id) return std::unexpected(id.error());
    return audio_answer(audio::toggle_selected_device(state, *id));
  });
}

}  // namespace orvel::app::commands
