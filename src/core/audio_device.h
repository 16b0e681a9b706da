// One audio endpoint as the rest of the program sees it.
#pragma once

#include "core/audio_error.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvel {

struct AudioDevice {
  std::string name;  // the endpoint's friendly name (PulseAudio description)
  std::string id;    // the endpoint id (PulseAudio source/sink name)
  DeviceType type = DeviceType::Input;
  bool is_default = false;
  bool is_selected = false;
  bool operator==(const AudioDevice&) const = default;

  // {"name", "id", "type", "is_default", "is_selected"} in this order.
  nlohmann::ordered_json to_json() const;
  // AudioDevice { name: "Mic", id: "mic", type: Input, is_default: true, is_selected: false }
  std::string debug() const;
};

nlohmann::ordered_json devices_to_json(const std::vector<AudioDevice>& devices);
// [AudioDevice { .. }, AudioDevice { .. }]
std::string devices_debug(const std::vector<AudioDevice>& devices);
// {"a", "b"}, in the set's own order
std::string id_set_debug(const std::unordered_set<std::string>& ids);

}  // namespace orvel
