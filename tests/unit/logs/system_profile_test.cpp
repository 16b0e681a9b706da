#include "platform/system_profile.h"

#include <gtest/gtest.h>

namespace orvel::platform {
namespace {

TEST(SystemProfile, cpu_names_the_architecture_and_logical_cores) {
  EXPECT_EQ(cpu_text(16), "x86_64 (16 logical cores)");
  EXPECT_EQ(cpu_text(1), "x86_64 (1 logical cores)");
  EXPECT_EQ(cpu_text(0), "x86_64");
}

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
