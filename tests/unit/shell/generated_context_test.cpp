/*
 * Checks the shell context built from the embedded asset table: the product identity, the one main
 * window's size and flags, a content security policy that lets pages reach the service domain's
 * subdomains over https and wss, the deep-link scheme and its plugin settings, and the opener
 * scope. It also checks the default window icon pixel by pixel, and how launch arguments become
 * GTK options under that context's scheme.
 */
#include "deployment.h"
#include "shell/generated_context.h"
#include "shell/launch_options.h"

#include <gtest/gtest.h>

namespace orvel::shell {
namespace {

TEST(GeneratedContextTest, identity_window_policy_and_deep_link_configuration) {
  const GeneratedContext context = build_generated_context(embedded_assets());
  EXPECT_EQ(context.product_name, "Orvel Desktop Recorder");
  EXPECT_EQ(context.version, deployment::kVersion);
  EXPECT_EQ(context.identifier, "com.orvelhq.orvel-recorder");
  EXPECT_EQ(context.package.package_name, "orvel-recorder");
  // The context holds a pointer to the very table it was built from, so the address is compared,
  // not the contents.
  EXPECT_EQ(context.assets, &embedded_assets());

  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig& main = context.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.title, "Orvel Desktop Recorder");
  EXPECT_EQ(main.width, 900);
  EXPECT_EQ(main.height, 700);
  EXPECT_EQ(main.url, "");
  EXPECT_TRUE(main.resizable && main.visible && main.focus);
  EXPECT_FALSE(main.center);
  EXPECT_TRUE(context.dark_theme);

  EXPECT_NE(context.content_security_policy.find("https://*." + service_domain() + " wss://*." + service_domain()),
            std::string::npos);
  EXPECT_EQ(context.deep_link_schemes, std::vector<std::string>{"orvel"});
  // Compared as the exact serialised text, so key order and spacing in the dump are part of what
  // is checked.
  EXPECT_EQ(context.plugins.dump(),
            R"({"deep-link":{"desktop":{"schemes":["orvel"]},"mobile":[{"appLink":false,"scheme":["orvel"]}]}})");
  EXPECT_EQ(context.permissions.window, "main");
  // Only these URL patterns may be handed to the system opener, and they are compared in this
  // order.
  EXPECT_EQ(context.permissions.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(GeneratedContextTest, the_icon_is_a_green_badge_on_transparent_corners) {
  const WindowIcon icon = build_generated_context(embedded_assets()).default_icon;
  // 1024 bytes is a 16 by 16 image at four bytes (red, green, blue, alpha) per pixel.
  EXPECT_EQ(icon.rgba.size(), 1024u);
  auto pixel = [&](int x, int y) {
    // Rows come one after another: pixel (7, 1) starts at byte (1 * 16 + 7) * 4 = 92.
    const auto* p = &icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  // Alpha 0 in two opposite corners shows the badge leaves the corners transparent.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(15, 15)[3], 0);
  EXPECT_EQ(pixel(7, 1), (std::array<int, 4>{0, 155, 81, 255}));
  EXPECT_EQ(pixel(11, 7), (std::array<int, 4>{255, 255, 255, 255}));
}

TEST(GtkOptionsTest, automation_flag_and_deep_links_of_the_configured_scheme) {
  const GeneratedContext context = build_generated_context(embedded_assets());
  const char* args[] = {"orvel-recorder", "--automation", "orvel://callback?code=1", "orvelx://no", "orvel", "--x"};
  // The const_cast only matches the argc/argv form a program receives.
  const GtkOptions options = gtk_options_from_args(6, const_cast<char**>(args), context);
  EXPECT_TRUE(options.automation);
  EXPECT_EQ(options.deep_links, std::vector<std::string>{"orvel://callback?code=1"});

  const char* plain[] = {"orvel-recorder"};
  // Without the flag, automation stays off.
  EXPECT_FALSE(gtk_options_from_args(1, const_cast<char**>(plain), context).automation);
}

}  // namespace
}  // namespace orvel::shell
