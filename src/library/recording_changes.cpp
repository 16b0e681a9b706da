#include "library/recording_changes.h"

#include "core/error_text.h"
#include "library/leftover_temporaries.h"
#include "library/live_recording.h"
#include "library/recording_access.h"
#include "library/recording_name.h"
#include "logs/log.h"
#include "platform/rename_no_replace.h"
#include "shell/error_notice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files";

bool is_regular(const struct stat& info) { return !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode); }

// The recording must be there as a regular file (a link is never followed).
std::expected<void, std::string> require_recording(const fs::path& path, std::string_view filename) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::unexpected(fmt::format("Recording '{}' not found", filename));
    return std::unexpected(fmt::format("Failed to access recording '{}': {}", filename, core::os_error_text(errno)));
  }
  if (!is_regular(info)) return std::unexpected(fmt::format("Recording '{}' not found", filename));
  return {};
}

bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

void run(const std::function<void()>& hook) {
  if (hook) hook();
}

// The recording was renamed or deleted, its side file not: the user hears of it as a warning.
void warn_about_side_file(shell::App& app, const std::string& message) {
  logs::warn(kLogTarget, "{}", message);
  (void)shell::send_error_notice(app, message, "warning");
}

// Which recording other than `filename` already uses its stem (its other kind, "x.opus" for
// "x.wav"): the two would share one side file.
std::optional<std::string> stem_sibling(const fs::path& folder, std::string_view filename) {
  const auto stem = recording_stem(filename);
  if (!stem) return std::nullopt;
  for (auto suffix : {kOpusSuffix, kWavSuffix}) {
    std::string sibling = std::string(*stem) + std::string(suffix);
    if (sibling != filename && entry_exists(folder / sibling)) return sibling;
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> rename_recording(shell::App& app, std::string_view old_filename,
                                                  std::string_view new_filename, const RenameSeam& seam) {
  if (auto idle = refuse_live_recording(app, old_filename); !idle) return idle;
  for (auto name : {old_filename, new_filename})
    if (auto valid = validate_recording_filename(name); !valid) return std::unexpected(valid.error());
  auto folder = library_folder();
  if (!folder) return std::unexpected(folder.error());
  if (auto reachable = validate_new_recording_name(new_filename, file_name_limit(*folder)); !reachable)
    return reachable;
  const auto old_path = *folder / old_filename;
  const auto new_path = *folder / new_filename;
  const auto old_side = *recording_metadata_path(*folder, old_filename);
  const auto new_side = *recording_metadata_path(*folder, new_filename);

  if (auto found = require_recording(old_path, old_filename); !found) return found;
  if (entry_exists(new_path)) return std::unexpected(fmt::format("A recording named '{}' already exists", new_filename));
  if (auto sibling = stem_sibling(*folder, new_filename); sibling && *folder / *sibling != old_path)
    return std::unexpected(fmt::format("A recording named '{}' already exists", *sibling));
  auto idle = ensure_recording_idle(app, *folder, old_filename);
  if (!idle) return std::unexpected(idle.error());
  // While a backup of its WAV is still known to be a spare copy, as at a delete: under the old
  // name, with the WAV gone, it would come back as a second recording.
  if (auto cleared = clear_leftover_temporaries(app, *folder, *recording_stem(old_filename)); !cleared)
    logs::warn(kLogTarget, "Renaming recording '{}': {}", old_filename, cleared.error());
  if (entry_exists(new_side))
    return std::unexpected(fmt::format("A recording metadata file for '{}' already exists", new_filename));

  run(seam.before_primary_rename);
  if (auto moved = platform::rename_no_replace(old_path, new_path); !moved)
    return std::unexpected(fmt::format("Failed to rename recording: {}", moved.error()));

  run(seam.before_side_file_move);
  auto roll_back = [&] { return platform::rename_no_replace(new_path, old_path); };
  struct stat side {};
  if (::lstat(old_side.c_str(), &side) != 0) {
    if (errno == ENOENT || errno == ENAMETOOLONG) return {};
    const auto cause = core::os_error_text(errno);
    (void)roll_back();
    return std::unexpected(fmt::format("Failed to access recording metadata for '{}': {}", old_filename, cause));
  }
  // Something else in the side file's place is left there: the recording itself is renamed.
  if (!is_regular(side)) {
    warn_about_side_file(app, fmt::format("Recording '{}' renamed to '{}', but its side file '{}' is not a file and "
                                          "was left as it is.",
                                          old_filename, new_filename, old_side.filename().string()));
    return {};
  }
  auto side_moved = platform::rename_no_replace(old_side, new_side);
  if (side_moved) {
    // An unreadable record moves along as it is: it is still the recording's.
    if (*idle)
      logs::warn(kLogTarget, "Recording '{}' renamed to '{}' with a side file that could not be read: {}", old_filename,
                 new_filename, **idle);
    return {};
  }
  if (auto back = roll_back(); !back)
    return std::unexpected(fmt::format("Failed to rename recording metadata: {}. Also failed to roll back the primary "
                                       "rename: {}",
                                       side_moved.error(), back.error()));
  return std::unexpected(
      fmt::format("Failed to rename recording metadata: {}. The primary rename was rolled back.", side_moved.error()));
}

std::expected<void, std::string> delete_recording(shell::App& app, std::string_view filename) {
  if (auto idle = refuse_live_recording(app, filename); !idle) return idle;
  if (auto valid = validate_recording_filename(filename); !valid) return std::unexpected(valid.error());
  auto folder = library_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto path = *folder / filename;
  const auto side = *recording_metadata_path(*folder, filename);

  if (auto found = require_recording(path, filename); !found) return found;
  if (auto idle = ensure_recording_idle(app, *folder, filename); !idle) return std::unexpected(idle.error());
  // Before the recording goes, while a backup of its WAV is still known to be a spare copy.
  if (auto cleared = clear_leftover_temporaries(app, *folder, *recording_stem(filename)); !cleared)
    logs::warn(kLogTarget, "Deleting recording '{}': {}", filename, cleared.error());
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(fmt::format("Failed to delete recording: {}", core::os_error_text(errno)));
  if (::unlink(side.c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG)
    warn_about_side_file(app, fmt::format("Recording '{}' deleted, but its side file '{}' could not be removed: {}",
                                          filename, side.filename().string(), core::os_error_text(errno)));
  return {};
}

}  // namespace orvel::library
