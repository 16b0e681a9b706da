// A short description of the machine: processor, installed memory, first hardware graphics
// adapter. Nothing fails: each member has its own fallback. Nothing is cached between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::platform {

struct SystemProfile {
  std::string cpu;
  std::string memory;
  std::string gpu;
};

// {"cpu":…,"memory":…,"gpu":…} in that order.
nlohmann::ordered_json to_json(const SystemProfile& profile);

SystemProfile get_login_system_profile();

// The pure rules, fed by the machine's readings.
struct GraphicsAdapter {
  std::string description;
  bool software = false;
};
std::string cpu_text(unsigned logical_processors);           // "x86_64 (8 logical cores)"
std::string memory_text(std::optional<std::uint64_t> bytes);  // whole GiB rounded up, or "Unknown"
std::string gpu_text(const std::vector<GraphicsAdapter>& adapters);

// The DRM cards of a sysfs class folder ("/sys/class/drm") in their kernel order, connectors
// left out: PCI devices named from the PCI name list, others by their driver.
std::vector<GraphicsAdapter> drm_adapters(const std::filesystem::path& drm_class);

}  // namespace orvel::platform
