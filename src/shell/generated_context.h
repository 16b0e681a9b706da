// The application context compiled into the program: identity, the window `main`, the
// content-security policy, the deep-link configuration, package information, the default
// window icon, the resolved permissions and the embedded assets. Read-only once built.
#pragma once

#include "shell/app.h"
#include "shell/embedded_assets.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvel::shell {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string package_name;
};

struct WindowIcon {
  static constexpr int kSize = 16;
  std::array<std::uint8_t, kSize * kSize * 4> rgba{};  // 8-bit RGBA, row by row
};

// Which of the shell's own commands a page may call: only from window `main`, only while it
// shows local content (the embedded assets), and the opener only inside its scope.
struct Permissions {
  std::string window = "main";
  bool local_content_only = true;
  std::vector<std::string> shell_commands;
  std::vector<std::string> opener_scope;
};

struct GeneratedContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;  // created at start, in order
  bool dark_theme = false;            // the window frame is drawn dark whatever the system says
  std::string content_security_policy;
  Json plugins;                              // plugin configuration by name ("deep-link")
  std::vector<std::string> deep_link_schemes;
  PackageInfo package;
  WindowIcon default_icon;
  Permissions permissions;
  const EmbeddedAssets* assets = nullptr;
};

// Cannot fail on its fixed data. Runs on start-up's context thread.
GeneratedContext build_generated_context(const EmbeddedAssets& assets);

// The domain whose subdomains host the web service: the web host without its first label.
std::string service_domain();

}  // namespace orvel::shell
