// One audio endpoint as the rest of the program sees it.
#pragma once

#include "core/audio_error.h"

#include <string>

namespace orvel::audio {

struct AudioDevice {
  std::string name;  // the endpoint's friendly name (PulseAudio description)
  std::string id;    // the endpoint id (PulseAudio source/sink name)
  DeviceType type = DeviceType::Input;
  bool is_default = false;
  bool is_selected = false;
  bool operator==(const AudioDevice&) const = default;
};

}  // namespace orvel::audio
