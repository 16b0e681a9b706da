// The settings cache, with the device list and its selection. A change of allowMultipleDevices
// and a device refresh each read one side and change the other, so both sides share one lock.
#pragma once

#include "core/audio_device.h"
#include "core/mutex.h"
#include "settings/setting.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace orvel::settings {

struct SettingsStateData {
  std::vector<Setting> settings;
  std::vector<AudioDevice> audio_devices;
  std::unordered_set<std::string> selected_device_ids;
};

// Managed by type through shell::App::state<T>().
struct SettingsState : core::Mutex<SettingsStateData> {};

}  // namespace orvel::settings
