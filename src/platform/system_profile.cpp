/*
 * Builds a three-line machine description for login: processor architecture with its online
 * logical core count, physical memory rounded up to whole GiB, and the first hardware graphics
 * adapter's name. get_login_system_profile gathers the readings (sysconf, sysinfo, the sysfs DRM
 * class folder) and hands them to the pure text rules cpu_text, memory_text and gpu_text.
 * drm_adapters walks the card entries in numeric order and names PCI cards through the libpci name
 * list, others by their driver. Each reading has its own fallback, so none of these functions
 * reports failure.
 */
#include "platform/system_profile.h"

#include "core/text.h"

#include <fmt/format.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

extern "C" {
#include <pci/pci.h>
}

namespace orvel::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#else
    "unknown";
#endif

// Trailing NULs go first, then white space at both ends.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(core::trim_ascii_space(text));
}

// A file that cannot be opened or is empty yields an empty string, which strtoul later reads as 0.
std::string read_first_line(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// Drivers that render in software or only take over a firmware frame buffer.
bool is_software_driver(std::string_view driver) {
  // Matched exactly against the driver symlink's last path component, so an empty driver name
  // counts as hardware.
  static constexpr std::string_view kSoftware[] = {"simpledrm", "simple-framebuffer", "efi-framebuffer",
                                                   "vkms",      "vgem",               "llvmpipe"};
  return std::ranges::find(kSoftware, driver) != std::end(kSoftware);
}

void ignore_pci_message(char*, ...) {}
// The GNU spelling: it makes the function type match the noreturn pointer it is stored in.
__attribute__((noreturn)) void pci_failure(char*, ...) { std::abort(); }  // only allocation failures end here

// Returns "" when libpci cannot allocate or the name list has no entry for the pair.
std::string pci_name(unsigned vendor, unsigned device) {
  pci_access* access = pci_alloc();
  if (!access) return {};
  // Only the name list is used, so the access methods stay uninitialised; the message
  // functions must be set by hand then. A missing pci.ids only means no name.
  access->error = pci_failure;
  access->warning = ignore_pci_message;
  access->debug = ignore_pci_message;
  char buffer[256] = {};
  const char* name = pci_lookup_name(access, buffer, sizeof buffer, PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE,
                                     vendor, device);
  // Copied before pci_cleanup, which releases the access object and its name list.
  std::string text = name ? name : "";
  pci_cleanup(access);
  return text;
}

}  // namespace

std::vector<GraphicsAdapter> drm_adapters(const fs::path& drm_class) {
  // Keyed by the numeric suffix so cards come out in kernel order: card2 before card10, where a
  // plain name sort would put card10 first.
  std::map<int, fs::path> cards;
  std::error_code error;
  // An unreadable folder sets error and leaves the loop empty, giving an empty list.
  for (const auto& entry : fs::directory_iterator(drm_class, error)) {
    const std::string name = entry.path().filename().string();
    // Skips "card" alone and non-card entries; the digit check below also drops connectors such as
    // "card0-DP-1".
    if (!name.starts_with("card") || name.size() == 4) continue;
    if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      continue;
    cards.emplace(std::stoi(name.substr(4)), entry.path());
  }
  std::vector<GraphicsAdapter> adapters;
  for (const auto& [index, card] : cards) {
    const fs::path device = card / "device";
    // The same error_code is reused; a failed read_symlink yields an empty path, so driver or
    // subsystem becomes "".
    const std::string driver = fs::read_symlink(device / "driver", error).filename().string();
    const std::string subsystem = fs::read_symlink(device / "subsystem", error).filename().string();
    GraphicsAdapter adapter;
    adapter.software = is_software_driver(driver);
    if (subsystem == "pci") {
      // Base 16 accepts sysfs's "0x10de" form; unreadable text gives 0.
      const auto vendor = std::strtoul(read_first_line(device / "vendor").c_str(), nullptr, 16);
      const auto id = std::strtoul(read_first_line(device / "device").c_str(), nullptr, 16);
      adapter.description = pci_name(static_cast<unsigned>(vendor), static_cast<unsigned>(id));
    } else {
      adapter.description = driver;
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

namespace {

// totalram is widened to 64 bits before multiplying by mem_unit so the byte count cannot overflow
// an unsigned long on 32-bit systems.
std::optional<std::uint64_t> physical_memory() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

}  // namespace

std::string cpu_text(unsigned logical_processors) {
  // Zero stands for an unknown count (sysconf failing returns -1, mapped to 0 by the caller),
  // leaving just the architecture.
  if (logical_processors == 0) return std::string(kArchitecture);
  return fmt::format("{} ({} logical cores)", kArchitecture, logical_processors);
}

std::string memory_text(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "Unknown";
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  // Rounds up: 8589934592 bytes gives "8 GB", one byte more gives "9 GB", and 7.6 GiB of usable
  // RAM also shows "8 GB".
  return fmt::format("{} GB", *bytes / kGiB + (*bytes % kGiB != 0 ? 1 : 0));
}

std::string gpu_text(const std::vector<GraphicsAdapter>& adapters) {
  for (const auto& adapter : adapters) {
    std::string description = trimmed(adapter.description);
    // The first adapter that is not software and has a non-empty trimmed name wins; later adapters
    // are never looked at.
    if (!adapter.software && !description.empty()) return description;
  }
  return "Unknown";
}

SystemProfile get_login_system_profile() {
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  return SystemProfile{cpu_text(processors > 0 ? static_cast<unsigned>(processors) : 0),
                       memory_text(physical_memory()), gpu_text(drm_adapters("/sys/class/drm"))};
}

nlohmann::ordered_json to_json(const SystemProfile& profile) {
  return {{"cpu", profile.cpu}, {"memory", profile.memory}, {"gpu", profile.gpu}};
}

}  // namespace orvel::platform
