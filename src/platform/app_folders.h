// The user's folders as the rest of the program names them. On this desktop the roaming and the
// local application-data folders are the same XDG data folder; the "user profile" is $HOME.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// The value of an environment variable, or nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; nothing without either.
std::optional<std::filesystem::path> roaming_app_data_dir();
std::optional<std::filesystem::path> local_app_data_dir();

// $HOME, standing in for the profile folder.
std::optional<std::filesystem::path> user_profile_dir();

// XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME/Desktop. The error is the
// text the caller shows: "unknown path".
std::expected<std::filesystem::path, std::string> desktop_dir();

// <local app data>/<identifier>/logs: the application's own log folder.
std::optional<std::filesystem::path> app_log_dir();

}  // namespace orvel::platform
