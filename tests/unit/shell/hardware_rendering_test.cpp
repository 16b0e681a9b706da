// Whether the web views draw with the graphics processor: only with a render node, and never
// when software OpenGL is forced.
#include "shell/gtk/hardware_rendering.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

namespace orvel::shell {
namespace {

TEST(HardwareRenderingTest, needs_a_render_node_and_no_forced_software_gl) {
  const auto dri = test::make_temp_dir("dri");
  EXPECT_FALSE(hardware_rendering_available(dri / "missing", nullptr));
  std::ofstream(dri / "card0").put('\n');  // a display controller alone renders nothing
  EXPECT_FALSE(hardware_rendering_available(dri, nullptr));
  std::ofstream(dri / "renderD128").put('\n');
  EXPECT_TRUE(hardware_rendering_available(dri, nullptr));
  EXPECT_TRUE(hardware_rendering_available(dri, ""));
  EXPECT_TRUE(hardware_rendering_available(dri, "0"));
  EXPECT_FALSE(hardware_rendering_available(dri, "1"));
  EXPECT_FALSE(hardware_rendering_available(dri, "true"));
}

}  // namespace
}  // namespace orvel::shell
