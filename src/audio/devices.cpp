/*
 * Lists the audio server's capture and render endpoints, marks which are selected, and keeps the
 * settings state's device list and selected-id set consistent with each other. list_pulse_devices
 * connects, reads the server defaults, sources and sinks, and drops monitors.
 * refresh_devices_until_stable enumerates until two results agree, then hands the list to
 * apply_device_selection, which runs select_devices under the settings lock. The commands read or
 * edit the same locked data, and each lock failure becomes an AudioError carrying the poison text.
 */
#include "audio/devices.h"

#include "audio/backend/pulse_connection.h"
#include "logs/log.h"

#include <array>
#include <optional>
#include <thread>

namespace orvel::audio {

namespace {

namespace logs = orvel::logs;
constexpr std::string_view kEnumTarget = "orvel_recorder_lib::audio::windows";
constexpr std::string_view kTarget = "orvel_recorder_lib::audio::devices";

std::string lock_message(const core::PoisonError& error) {
  return fmt::format("Failed to lock state: {}", error.to_string());
}

// The default endpoint among `endpoints`; a default that is a monitor or not listed is none.
std::optional<std::string> default_endpoint(const std::vector<backend::Endpoint>& endpoints,
                                            const std::string& default_name) {
  // An empty default name returns none without scanning, so "" can never match an endpoint.
  if (default_name.empty()) return std::nullopt;
  for (const auto& endpoint : endpoints) {
    // A default that names a monitor counts as no default, so a monitor set as the default source
    // leaves the input side without one.
    if (endpoint.name == default_name && endpoint.monitor_of_sink == PA_INVALID_INDEX) return endpoint.name;
  }
  return std::nullopt;
}

// `default_id` "" = no default on this side.
void append_devices(std::vector<AudioDevice>& out, const std::vector<backend::Endpoint>& endpoints,
                    DeviceType type, const std::string& default_id) {
  for (const auto& endpoint : endpoints) {
    // Monitors never become devices; is_selected starts false and is set later by select_devices.
    if (endpoint.monitor_of_sink != PA_INVALID_INDEX) continue;
    out.push_back(AudioDevice{endpoint.description, endpoint.name, type,
                              !default_id.empty() && endpoint.name == default_id, false});
  }
}

void trace_ids(std::string_view label, const settings::SettingsStateData& data) {
  // Checked first so the debug strings are only built when tracing is on for this target.
  if (!logs::enabled(logs::Level::Trace, kTarget)) return;
  logs::trace(kTarget, {{"state_lock.selected_device_ids", id_set_debug(data.selected_device_ids)}}, "{}", label);
}

void trace_devices(std::string_view label, const settings::SettingsStateData& data) {
  if (!logs::enabled(logs::Level::Trace, kTarget)) return;
  logs::trace(kTarget, {{"state_lock.audio_devices", devices_debug(data.audio_devices)}}, "{}", label);
}

}  // namespace

// The default Pause; refresh_devices_until_stable accepts any callable in its place, so its waits
// can be replaced.
void sleep_pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

DeviceList list_pulse_devices() {
  auto connection = backend::PulseConnection::connect("orvel-devices");
  if (!connection) {
    return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure,
                                      fmt::format("Failed to create PulseAudio device enumerator: {}",
                                                  connection.error().text())));
  }
  auto& server = **connection;
  auto defaults = backend::query_server_defaults(server);
  if (!defaults) {
    return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure,
                                      fmt::format("Failed to get PulseAudio default device: {}", defaults.error().text())));
  }
  auto sources = backend::query_sources(server);
  if (!sources) {
    // Sources are queried before sinks, so a source failure returns before sinks are asked; each
    // side reports its own DeviceType.
    return std::unexpected(AudioError(AudioErrorKind::DeviceNotFound, DeviceType::Input,
                                      fmt::format("Failed to get PulseAudio device collection: {}", sources.error().text())));
  }
  auto sinks = backend::query_sinks(server);
  if (!sinks) {
    return std::unexpected(AudioError(AudioErrorKind::DeviceNotFound, DeviceType::Output,
                                      fmt::format("Failed to get PulseAudio device collection: {}", sinks.error().text())));
  }
  // A side without a default (no microphone at all, or a monitor as the default source) still
  // lists what it has: a machine without a microphone records its outputs, and a device that
  // comes back is seen by the next enumeration.
  const auto default_input = default_endpoint(*sources, defaults->default_source).value_or("");
  const auto default_output = default_endpoint(*sinks, defaults->default_sink).value_or("");
  logs::debug(kEnumTarget, {{"default_input_device_id", default_input}, {"default_output_device_id", default_output}},
              "Default device ID");

  // Inputs come before outputs, and device_lists_agree compares by position, so this order must
  // stay fixed between enumerations.
  std::vector<AudioDevice> devices;
  append_devices(devices, *sources, DeviceType::Input, default_input);
  append_devices(devices, *sinks, DeviceType::Output, default_output);
  return devices;
}

// Only the first AllowMultipleDevices entry decides; a missing value, a non-bool value or no entry
// at all gives false.
bool multiple_devices_allowed(const std::vector<settings::Setting>& settings) {
  for (const auto& setting : settings) {
    if (setting.key != settings::SettingKey::AllowMultipleDevices) continue;
    if (!setting.value) return false;
    const bool* flag = std::get_if<bool>(&*setting.value);
    return flag && *flag;
  }
  return false;
}

// Single-device example with inputs A (default) and B: with saved {B}, B is selected and A is not;
// with saved {X} and X unlisted, A is selected as the default; with no default, the loop below
// selects the first input. In multiple mode only saved ids are selected, the set is left untouched
// and there is no fallback.
void select_devices(std::vector<AudioDevice>& devices, std::unordered_set<std::string>& selected_ids,
                    bool allow_multiple) {
  // Indexed by DeviceType: whether a saved choice of that type is still listed.
  std::array<bool, 2> saved_present{false, false};
  for (const auto& device : devices) {
    // The index relies on DeviceType's values being 0 and 1, since the array has two entries.
    if (selected_ids.contains(device.id)) saved_present[static_cast<std::size_t>(device.type)] = true;
  }
  for (auto& device : devices) {
    if (selected_ids.contains(device.id)) {
      device.is_selected = true;
    } else if (allow_multiple) {
      device.is_selected = false;
    } else {
      device.is_selected = device.is_default && !saved_present[static_cast<std::size_t>(device.type)];
    }
  }
  if (allow_multiple) return;

  for (DeviceType type : {DeviceType::Input, DeviceType::Output}) {
    bool any_selected = false;
    AudioDevice* first = nullptr;
    for (auto& device : devices) {
      if (device.type != type) continue;
      if (!first) first = &device;
      any_selected = any_selected || device.is_selected;
    }
    if (!any_selected && first) first->is_selected = true;
  }
  // Rebuilding the set drops saved ids that are no longer listed, in single-device mode only.
  selected_ids.clear();
  for (const auto& device : devices) {
    if (device.is_selected) selected_ids.insert(device.id);
  }
}

std::expected<void, AudioError> apply_device_selection(settings::SettingsState& state, std::vector<AudioDevice> devices) {
  auto guard = state.lock();
  if (!guard) return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure, lock_message(guard.error())));
  auto& data = **guard;
  // Marking and storing happen under one lock, so no reader sees the new list without its
  // selection.
  select_devices(devices, data.selected_device_ids, multiple_devices_allowed(data.settings));
  data.audio_devices = std::move(devices);
  return {};
}

// is_selected is not compared; fresh enumerations always carry false there.
bool device_lists_agree(const std::vector<AudioDevice>& a, const std::vector<AudioDevice>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].id != b[i].id || a[i].type != b[i].type || a[i].is_default != b[i].is_default) {
      return false;
    }
  }
  return true;
}

std::expected<void, AudioError> refresh_devices_until_stable(settings::SettingsState& state, const DeviceEnumerator& enumerate,
                                                             const Pause& pause) {
  constexpr std::array<std::chrono::milliseconds, 3> kPauses{std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000)};
  std::optional<std::vector<AudioDevice>> last_list;
  std::optional<AudioError> last_error;
  // Trace: enumerate, pause 250, enumerate and compare, pause 500, enumerate, pause 1000,
  // enumerate. That is four enumerations at most, 1750 ms of pauses, and no pause after the last.
  for (std::size_t attempt = 0; attempt <= kPauses.size(); ++attempt) {
    auto listed = enumerate();
    if (!listed) {
      // A failure leaves last_list alone, so lists from attempts 0 and 2 can still agree across a
      // failed attempt 1.
      last_error = std::move(listed.error());
    } else {
      if (last_list && device_lists_agree(*last_list, *listed)) return apply_device_selection(state, std::move(*listed));
      last_list = std::move(*listed);
    }
    if (attempt < kPauses.size()) pause(kPauses[attempt]);
  }
  // With no agreement, the newest successful list is applied anyway; the error is returned only
  // when every attempt failed, and then last_error is set.
  if (last_list) return apply_device_selection(state, std::move(*last_list));
  return std::unexpected(std::move(*last_error));
}

std::expected<nlohmann::ordered_json, AudioError> get_audio_devices(settings::SettingsState& state) {
  logs::debug(kTarget, "Getting sound devices");
  // The list is copied under the lock and serialized after the guard's scope ends, so building the
  // JSON does not hold the settings lock.
  std::vector<AudioDevice> copy;
  {
    auto guard = state.lock();
    if (!guard) return std::unexpected(AudioError(AudioErrorKind::GetDevicesFailure, lock_message(guard.error())));
    copy = (*guard)->audio_devices;
  }
  return devices_to_json(copy);
}

// One enumeration, with no settling.
std::expected<void, AudioError> refresh_audio_devices(settings::SettingsState& state, const DeviceEnumerator& enumerate) {
  auto listed = enumerate();
  if (!listed) return std::unexpected(std::move(listed.error()));
  return apply_device_selection(state, std::move(*listed));
}

std::expected<void, AudioError> set_selected_device(settings::SettingsState& state, const std::string& device_id,
                                                    DeviceType device_type) {
  logs::debug(kTarget, {{"device_id", device_id}, {"device_type", device_type_debug(device_type)}},
              "Setting selected device");
  auto guard = state.lock();
  if (!guard) return std::unexpected(AudioError(AudioErrorKind::SetDeviceFailure, lock_message(guard.error())));
  auto& data = **guard;
  trace_ids("Ids selected before", data);
  // Clears every listed id of this type, but saved ids of this type that are not currently listed
  // stay in the set.
  for (const auto& device : data.audio_devices) {
    if (device.type == device_type) data.selected_device_ids.erase(device.id);
  }
  trace_devices("Audio devices before", data);
  for (auto& device : data.audio_devices) {
    if (device.type == device_type) device.is_selected = device.id == device_id;
  }
  // Inserted even when no listed device has this id; in single-device mode, the next
  // apply_device_selection drops it unless it is listed by then.
  data.selected_device_ids.insert(device_id);
  trace_devices("Audio devices after", data);
  trace_ids("Ids selected after", data);
  return {};
}

std::expected<void, AudioError> toggle_selected_device(settings::SettingsState& state, const std::string& device_id) {
  logs::debug(kTarget, {{"device_id", device_id}}, "Toggling selected device");
  auto guard = state.lock();
  if (!guard) return std::unexpected(AudioError(AudioErrorKind::SetDeviceFailure, lock_message(guard.error())));
  auto& data = **guard;
  trace_ids("Ids selected before", data);
  trace_devices("Audio devices before", data);
  AudioDevice* listed = nullptr;
  for (auto& device : data.audio_devices) {
    if (device.id == device_id) {
      listed = &device;
      break;
    }
  }
  bool now_selected;
  // A listed device flips its is_selected, and the set follows it. An unlisted id flips its
  // membership instead: erase returns 1 when it was present, giving false, and 0 when it was
  // absent, which inserts it.
  if (listed) {
    data.selected_device_ids.erase(device_id);
    now_selected = !listed->is_selected;
    if (now_selected) data.selected_device_ids.insert(device_id);
    listed->is_selected = now_selected;
  } else {
    now_selected = !data.selected_device_ids.erase(device_id);
    if (now_selected) data.selected_device_ids.insert(device_id);
  }
  trace_devices("Audio devices after", data);
  trace_ids("Ids selected after", data);
  return {};
}

}  // namespace orvel::audio
