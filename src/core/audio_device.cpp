/*
 * Turns audio devices into the JSON the page receives and into debug text. The list and set
 * helpers build on each device's or id's own rendering, adding brackets and comma separators, so a
 * change to one device's format shows up in the lists as well.
 */
#include "core/audio_device.h"

#include "core/debug_text.h"

#include <fmt/format.h>

namespace orvel {

nlohmann::ordered_json AudioDevice::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = name;
  out["id"] = id;
  // The JSON carries the lowercase "input"/"output" names, while debug() shows "Input"/"Output".
  out["type"] = std::string(device_type_text(type));
  out["is_default"] = is_default;
  out["is_selected"] = is_selected;
  return out;
}

std::string AudioDevice::debug() const {
  return fmt::format("AudioDevice {{ name: {}, id: {}, type: {}, is_default: {}, is_selected: {} }}",
                     core::debug_text(name), core::debug_text(id), device_type_debug(type), is_default, is_selected);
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
  // An unordered_set yields its own bucket order, so the ids come out unsorted, and two sets with
  // equal ids can print in different orders.
  for (const auto& id : ids) {
    if (!first) out += ", ";
    first = false;
    out += core::debug_text(id);
  }
  out += "}";
  return out;
}

}  // namespace orvel
