/*
 * Makes a private home folder under the system temporary directory and points HOME and the XDG
 * variables into it. The earlier values are captured before any setenv, so the destructor can set
 * each one back or unset it before deleting the folder.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace orvel::test {
namespace {
std::filesystem::path make_dir_in(const std::filesystem::path& parent, const std::string& prefix) {
  std::string pattern = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the edited pattern is
  // the path returned.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + pattern);
  return pattern;
}
constexpr const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}  // namespace

TempHome::TempHome() : root_(make_dir_in(std::filesystem::temp_directory_path(), "orvel-test-home")) {
  for (const char* name : kVariables) {
    const char* old = std::getenv(name);
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::filesystem::create_directories(data_home());
  std::filesystem::create_directories(config_home());
  std::filesystem::create_directories(root_ / ".cache");
  std::filesystem::create_directories(root_ / "runtime");
  // XDG_RUNTIME_DIR must be accessible to its owner alone.
  std::filesystem::permissions(root_ / "runtime", std::filesystem::perms::owner_all);
  setenv("HOME", root_.c_str(), 1);
  setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
  setenv("XDG_CACHE_HOME", (root_ / ".cache").c_str(), 1);
  // The audio server and the session bus are reached through PULSE_SERVER and
  // DBUS_SESSION_BUS_ADDRESS, so a private runtime folder keeps them.
  setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path make_temp_dir(const std::string& prefix) {
  const char* home = std::getenv("HOME");
  // Under a TempHome, HOME is its root, so the folder goes away with it.
  return make_dir_in(home ? home : std::filesystem::temp_directory_path().c_str(), prefix);
}

}  // namespace orvel::test
