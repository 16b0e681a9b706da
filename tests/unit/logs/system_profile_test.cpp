/*
 * Checks the text pieces of the login system profile: CPU architecture with logical core count,
 * memory rounded up to whole GiB, and the GPU picked from graphics adapters. FakeDrm builds a
 * sysfs-like drm tree in a temporary folder, so drm_adapters runs without real hardware.
 */
#include "platform/system_profile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"

namespace orvel::platform {
namespace {
namespace fs = std::filesystem;

TEST(SystemProfile, cpu_names_the_architecture_and_logical_cores) {
  // The core count is appended only when it is positive; the expected text assumes an x86_64
  // build.
  EXPECT_EQ(cpu_text(16), "x86_64 (16 logical cores)");
  EXPECT_EQ(cpu_text(1), "x86_64 (1 logical cores)");
  EXPECT_EQ(cpu_text(0), "x86_64");
}

// Rounding is upward. 8589934592 bytes is exactly 8 GiB and gives 8 GB, and one byte more gives 9
// GB. 8053063680 bytes is 7.5 GiB and also gives 8 GB.
TEST(SystemProfile, memory_rounds_up_to_whole_gib) {
  const struct {
    std::optional<std::uint64_t> bytes;
    const char* text;
  } cases[] = {
      {8589934592ULL, "8 GB"},  {8589934593ULL, "9 GB"},   {8053063680ULL, "8 GB"},
      {17179869184ULL, "16 GB"}, {17179869185ULL, "17 GB"}, {0, "0 GB"},
      {1, "1 GB"},              {std::nullopt, "Unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_text(c.bytes), c.text) << c.bytes.value_or(0);
}

// Software adapters and blank descriptions are skipped. Surrounding whitespace and trailing NUL
// bytes are trimmed, so the NUL-padded 21-byte string yields Intel UHD 620.
TEST(SystemProfile, gpu_is_the_first_hardware_adapter_with_a_description) {
  using A = GraphicsAdapter;
  const struct {
    std::vector<A> adapters;
    const char* gpu;
  } cases[] = {
      {{}, "Unknown"},
      {{A{"simpledrm", true}}, "Unknown"},
      {{A{"", false}, A{"   ", false}}, "Unknown"},
      {{A{"llvmpipe", true}, A{"AMD Radeon RX 6600", false}}, "AMD Radeon RX 6600"},
      {{A{std::string("  Intel UHD 620  \0\0\0", 21), false}}, "Intel UHD 620"},
      {{A{" \t ", false}, A{"NVIDIA GA102", false}, A{"Other", false}}, "NVIDIA GA102"},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_text(c.adapters), c.gpu);
}

// A sysfs drm class folder as the kernel lays it out: cardN links to its device, whose
// subsystem and driver are links too; connectors (card0-HDMI-A-1) sit beside the cards.
class FakeDrm {
 public:
  FakeDrm() : root_(test::make_temp_dir("sysfs")) { fs::create_directories(root_ / "class/drm"); }

  // Builds a device folder with subsystem and driver links and optional vendor and device files
  // ending in a newline. Then adds a class/drm entry whose device link points back to that folder.
  void card(const std::string& name, const std::string& bus, const std::string& driver, const char* vendor = nullptr,
            const char* device = nullptr) {
    const fs::path dev = root_ / "devices" / name;
    fs::create_directories(dev);
    fs::create_directories(root_ / "bus" / bus);
    fs::create_directories(root_ / "drivers" / driver);
    fs::create_directory_symlink(root_ / "bus" / bus, dev / "subsystem");
    fs::create_directory_symlink(root_ / "drivers" / driver, dev / "driver");
    if (vendor) std::ofstream(dev / "vendor") << vendor << "\n";
    if (device) std::ofstream(dev / "device") << device << "\n";
    fs::create_directories(root_ / "class/drm" / name);
    fs::create_directory_symlink(dev, root_ / "class/drm" / name / "device");
  }
  fs::path drm_class() const { return root_ / "class/drm"; }

 private:
  fs::path root_;
};

TEST(SystemProfile, drm_cards_in_kernel_order_named_from_the_pci_list) {
  FakeDrm drm;
  // card10 is created first but must come last: cards are ordered by their number, not by name or
  // creation order.
  drm.card("card10", "pci", "amdgpu", "0x1002", "0x73ff");
  drm.card("card0", "platform", "simpledrm");
  drm.card("card1", "pci", "nvidia", "0x10de", "0x2204");
  drm.card("card2", "pci", "unknown", "0x1234", "0x9999");  // in no name list
  fs::create_directories(drm.drm_class() / "card1-HDMI-A-1");
  const auto adapters = drm_adapters(drm.drm_class());
  ASSERT_EQ(adapters.size(), 4u);
  EXPECT_EQ(adapters[0].description, "simpledrm");
  EXPECT_TRUE(adapters[0].software);
  EXPECT_FALSE(adapters[1].software);
  EXPECT_FALSE(adapters[2].software);
  // Vendor and device names come from the system's PCI id list, so this check runs only where that
  // file exists.
  if (fs::exists("/usr/share/misc/pci.ids")) {
    EXPECT_EQ(adapters[1].description, "NVIDIA Corporation GA102 [GeForce RTX 3090]");
  }
  // An id pair missing from the list falls back to "Device vendor:device", without the 0x
  // prefixes.
  EXPECT_EQ(adapters[2].description, "Device 1234:9999");
  EXPECT_FALSE(adapters[3].description.empty());
  EXPECT_EQ(gpu_text(adapters), adapters[1].description);
  // A missing drm folder gives no adapters instead of failing.
  EXPECT_TRUE(drm_adapters(drm.drm_class() / "missing").empty());
}

TEST(SystemProfile, answer_keeps_member_order_and_is_stable) {
  const SystemProfile first = get_login_system_profile();
  const SystemProfile second = get_login_system_profile();
  EXPECT_EQ(to_json(first).dump(), to_json(second).dump());
  EXPECT_TRUE(first.cpu.starts_with("x86_64 (")) << first.cpu;
  EXPECT_TRUE(first.memory.ends_with(" GB")) << first.memory;
  EXPECT_EQ(to_json(SystemProfile{"c", "m", "g"}).dump(), R"({"cpu":"c","memory":"m","gpu":"g"})");
}

}  // namespace
}  // namespace orvel::platform
