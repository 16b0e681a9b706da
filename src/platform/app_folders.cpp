/*
 * Resolves the user's folders from environment variables under XDG rules. Every variable is read
 * through env_text, so a value that is not valid UTF-8 counts as unset. The data folders fall back
 * from XDG_DATA_HOME to $HOME/.local/share. The desktop folder comes from user-dirs.dirs, with
 * $HOME/Desktop as the fallback.
 */
#include "platform/app_folders.h"

#include <cstdlib>
#include <fstream>

#include "core/text.h"
#include "deployment.h"

namespace orvel::platform {
namespace fs = std::filesystem;

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> user_profile_dir() {
  auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home);
}

std::optional<fs::path> roaming_app_data_dir() {
  // A relative XDG_DATA_HOME is ignored, as the XDG rules require.
  if (auto data = env_text("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) return fs::path(*data);
  auto home = user_profile_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

std::optional<fs::path> local_app_data_dir() { return roaming_app_data_dir(); }

namespace {

fs::path config_home(const fs::path& home) {
  if (auto config = env_text("XDG_CONFIG_HOME"); config && fs::path(*config).is_absolute()) return *config;
  return home / ".config";
}

// One XDG_DESKTOP_DIR="$HOME/..." or ="/..." line of user-dirs.dirs, as xdg-user-dirs writes it.
std::optional<fs::path> desktop_from_line(std::string_view line, const fs::path& home) {
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR";
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Blanks are allowed before the key, around '=' and before the quote. A longer key such as
  // XDG_DESKTOP_DIR2 fails the '=' check below.
  if (!line.starts_with(kKey)) return std::nullopt;
  line.remove_prefix(kKey.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  std::string value;
  bool relative_to_home = false;
  if (line.starts_with("$HOME")) {
    relative_to_home = true;
    line.remove_prefix(5);
    // $HOME must be followed by '/' or the closing quote, so "$HOMEx/..." is refused.
    if (!line.empty() && line.front() != '/' && line.front() != '"') return std::nullopt;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < line.size() && line[i] != '"'; ++i) {
    // A backslash keeps the next character literally, so \" does not end the value; a trailing
    // backslash is kept as it is.
    if (line[i] == '\\' && i + 1 < line.size()) ++i;
    value.push_back(line[i]);
  }
  if (!relative_to_home) return fs::path(value);
  while (value.starts_with('/')) value.erase(0, 1);
  return value.empty() ? home : home / value;
}

}  // namespace

std::expected<fs::path, std::string> desktop_dir() {
  auto home = user_profile_dir();
  if (!home) return std::unexpected(std::string("unknown path"));
  // A missing or unreadable file yields no lines and so gives $HOME/Desktop.
  std::ifstream file(config_home(*home) / "user-dirs.dirs");
  std::optional<fs::path> found;
  for (std::string line; std::getline(file, line);) {
    // The last valid line wins over earlier ones.
    if (auto dir = desktop_from_line(line, *home)) found = std::move(dir);
  }
  return found ? *found : *home / "Desktop";
}

std::optional<fs::path> app_log_dir() {
  auto base = local_app_data_dir();
  if (!base) return std::nullopt;
  return *base / deployment::kIdentifier / "logs";
}

}  // namespace orvel::platform
