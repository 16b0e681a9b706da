/*
 * Fills the compiled application context from the deployment constants: one window main, the
 * policy for the web host's parent domain, the deep-link scheme, a drawn icon and the permitted
 * shell commands. The context keeps only a pointer to the assets, so they must outlive it.
 */
#include "shell/generated_context.h"

#include "shell/content_security_policy.h"

#include <deployment.h>

#include <cmath>

namespace orvel::shell {
namespace {

// The product's round badge: a green disc with a white ring on transparent surroundings.
WindowIcon badge_icon() {
  WindowIcon icon;
  // With 16 pixels the centre is 7.5, between the two middle pixels, which keeps the disc
  // symmetric.
  constexpr double kCentre = (WindowIcon::kSize - 1) / 2.0;
  for (int y = 0; y < WindowIcon::kSize; ++y) {
    for (int x = 0; x < WindowIcon::kSize; ++x) {
      const double r = std::hypot(x - kCentre, y - kCentre);
      std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * WindowIcon::kSize + x) * 4)];
      // Pixels beyond radius 7.6 keep their zero-initialised, fully transparent value; the corner
      // (0,0) lies about 10.6 away.
      if (r > 7.6) continue;  // transparent
      const bool mark = r > 2.4 && r < 4.6;
      px[0] = mark ? 255 : 0;
      px[1] = mark ? 255 : 155;
      px[2] = mark ? 255 : 81;
      px[3] = 255;
    }
  }
  return icon;
}

}  // namespace

std::string service_domain() {
  const std::string host = deployment::kWebHost;
  const auto dot = host.find('.');
  // "app.example.com" gives "example.com"; a host with no dot is returned whole.
  return dot == std::string::npos ? host : host.substr(dot + 1);
}

GeneratedContext build_generated_context(const EmbeddedAssets& assets) {
  GeneratedContext context;
  context.product_name = deployment::kProductName;
  context.version = deployment::kVersion;
  context.identifier = deployment::kIdentifier;

  WindowConfig main = make_window_config("main");
  main.title = context.product_name;
  main.width = 900;
  main.height = 700;
  main.center = false;
  context.windows.push_back(main);
  context.dark_theme = true;

  context.content_security_policy = content_security_policy(service_domain());
  context.deep_link_schemes = {"orvel"};
  context.plugins = {{"deep-link",
                      {{"desktop", {{"schemes", {"orvel"}}}},
                       {"mobile", Json::array({{{"appLink", false}, {"scheme", {"orvel"}}}})}}}};
  context.package = {context.product_name, context.version, "orvel-recorder"};
  context.default_icon = badge_icon();
  context.permissions.shell_commands = {std::string(App::kAppVersionCommand), std::string(App::kOpenUrlCommand)};
  context.permissions.opener_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  context.assets = &assets;
  return context;
}

}  // namespace orvel::shell
