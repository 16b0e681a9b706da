/*
 * Makes a fresh folder under TMPDIR (or /tmp when it is unset or empty) and points HOME and each
 * XDG folder into it. It also points the display, session-bus and sound-server variables away from
 * the user's session. private_home() builds this only on its first call.
 */
#include "fuzz_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvel::fuzz {
namespace {

std::filesystem::path make_home() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvel-fuzz-XXXXXX";
  // mkdtemp replaces the six X's in place and creates the folder, or returns null on failure.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path root = pattern;
  const auto set = [&](const char* name, const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    setenv(name, path.c_str(), 1);
  };
  set("HOME", root);
  set("XDG_DATA_HOME", root / ".local/share");
  set("XDG_CONFIG_HOME", root / ".config");
  set("XDG_CACHE_HOME", root / ".cache");
  set("XDG_RUNTIME_DIR", root / "run");
  // The runtime folder is limited to its owner (0700), as the XDG base directory rules require.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  // No desktop services: nothing a target does may reach the user's session.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Socket paths inside the home that are never created, so a bus or sound client fails to connect
  // instead of reaching the user's.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + (root / "no-pulse").string()).c_str(), 1);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(private_home(), ignored);
  });
  return root;
}

}  // namespace

const std::filesystem::path& private_home() {
  static const std::filesystem::path home = make_home();
  return home;
}

}  // namespace orvel::fuzz
