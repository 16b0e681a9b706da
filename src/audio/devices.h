// Device enumeration on the audio server, the selection rules, the settling re-enumeration and
// the four device commands.
#pragma once

#include "core/audio_device.h"
#include "core/audio_error.h"
#include "settings/settings_state.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

namespace orvel::audio {

using DeviceList = std::expected<std::vector<AudioDevice>, AudioError>;
using DeviceEnumerator = std::function<DeviceList()>;
using Pause = std::function<void(std::chrono::milliseconds)>;
void sleep_pause(std::chrono::milliseconds duration);

// Capture devices (sources that are not monitors), then render devices (sinks), each in the
// server's index order, with is_selected false.
DeviceList list_pulse_devices();

// Marks the selection on `devices` and updates `selected_ids` (single-device mode only).
void select_devices(std::vector<AudioDevice>& devices, std::unordered_set<std::string>& selected_ids,
                    bool allow_multiple);
// allowMultipleDevices as the settings cache holds it (false unless the value is boolean true).
bool multiple_devices_allowed(const std::vector<settings::Setting>& settings);

std::expected<void, AudioError> apply_device_selection(settings::SettingsState& state, std::vector<AudioDevice> devices);

// Position by position equal name, id, type and is_default.
bool device_lists_agree(const std::vector<AudioDevice>& a, const std::vector<AudioDevice>& b);

// Enumerates until two successive enumerations agree (at most four, with pauses of 250, 500 and
// 1000 ms), then applies the selection to the settled list.
std::expected<void, AudioError> refresh_devices_until_stable(
    settings::SettingsState& state, const DeviceEnumerator& enumerate = list_pulse_devices,
    const Pause& pause = sleep_pause);

// ---- commands ----------------------------------------------------------------------------------
// The JSON array of the current device list.
std::expected<nlohmann::ordered_json, AudioError> get_audio_devices(settings::SettingsState& state);
std::expected<void, AudioError> refresh_audio_devices(settings::SettingsState& state,
                                                      const DeviceEnumerator& enumerate = list_pulse_devices);
std::expected<void, AudioError> set_selected_device(settings::SettingsState& state, const std::string& device_id,
                                                    DeviceType device_type);
std::expected<void, AudioError> toggle_selected_device(settings::SettingsState& state, const std::string& device_id);

}  // namespace orvel::audio
