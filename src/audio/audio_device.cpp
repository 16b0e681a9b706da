/*
 * Renders audio devices in two forms: JSON objects with a fixed key order, and debug strings
 * shaped as `AudioDevice { ... }`, whose text fields are quoted and escaped by quoted_debug. The
 * list and set helpers join each item's output with ", " inside brackets or braces, and an empty
 * input gives "[]" or "{}".
 */
#include "audio/audio_device.h"

#include <fmt/format.h>

namespace orvel::audio {

std::string quoted_debug(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

nlohmann::ordered_json AudioDevice::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["id"] = id;
  out["type"] = std::string(device_type_text(type));
  out["is_default"] = is_default;
  out["is_selected"] = is_selected;
  return out;
}

std::string AudioDevice::debug() const {
  return fmt::format("AudioDevice {{ name: {}, id: {}, type: {}, is_default: {}, is_selected: {} }}",
                     quoted_debug(name), quoted_debug(id), device_type_debug(type), is_default, is_selected);
}

nlohmann::ordered_json devices_to_json(const std::vector<AudioDevice>& devices) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& device : devices) out.push_back(device.to_json());
  return out;
}

std::string devices_debug(const std::vector<AudioDevice>& devices) {
  std::string out = "[";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) out += ", ";
    out += devices[i].debug();
  }
  out += "]";
  return out;
}

std::string id_set_debug(const std::unordered_set<std::string>& ids) {
  std::string out = "{";
  bool first = true;
  // Items print in the set's iteration order, not sorted.
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += quoted_debug(id);
  }
  out += "}";
  return out;
}

}  // namespace orvel::audio
