#include "library/recording_changes.h"

#include "core/error_text.h"
#include "library/live_recording.h"
#include "library/recording_access.h"
#include "library/recording_name.h"
#include "logs/log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fmt/format.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files";

// rename(2) would replace a file that appeared after the checks. A file system without
// RENAME_NOREPLACE gets the same guarantee from link(2), which never replaces either.
std::expected<void, std::string> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(core::os_error_text(errno));
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(core::os_error_text(errno));
  if (::unlink(from.c_str()) != 0) {
    const int code = errno;
    ::unlink(to.c_str());
    return std::unexpected(core::os_error_text(code));
  }
  return {};
}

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

}  // namespace

std::expected<void, std::string> rename_recording(shell::App& app, std::string_view old_filename,
                                                  std::string_view new_filename, const RenameSeam& seam) {
  if (auto idle = refuse_live_recording(app, old_filename); !idle) return idle;
  for (auto name : {old_filename, new_filename})
    if (auto valid = validate_recording_filename(name); !valid) return std::unexpected(valid.error());
  auto folder = library_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto old_path = *folder / old_filename;
  const auto new_path = *folder / new_filename;
  const auto old_side = *recording_metadata_path(*folder, old_filename);
  const auto new_side = *recording_metadata_path(*folder, new_filename);

  if (auto found = require_recording(old_path, old_filename); !found) return found;
  if (entry_exists(new_path)) return std::unexpected(fmt::format("A recording named '{}' already exists", new_filename));
  if (auto idle = ensure_recording_not_processing(app, *folder, old_filename); !idle) return idle;
  if (entry_exists(new_side))
    return std::unexpected(fmt::format("A recording metadata file for '{}' already exists", new_filename));

  run(seam.before_primary_rename);
  if (auto moved = rename_no_replace(old_path, new_path); !moved)
    return std::unexpected(fmt::format("Failed to rename recording: {}", moved.error()));

  run(seam.before_side_file_move);
  auto roll_back = [&] { return rename_no_replace(new_path, old_path); };
  struct stat side {};
  if (::lstat(old_side.c_str(), &side) != 0) {
    if (errno == ENOENT) return {};
    const auto cause = core::os_error_text(errno);
    (void)roll_back();
    return std::unexpected(fmt::format("Failed to access recording metadata for '{}': {}", old_filename, cause));
  }
  if (!is_regular(side)) {
    (void)roll_back();
    return std::unexpected(fmt::format("Recording metadata companion for '{}' is not a file", old_filename));
  }
  auto side_moved = rename_no_replace(old_side, new_side);
  if (side_moved) return {};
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
  if (auto idle = ensure_recording_not_processing(app, *folder, filename); !idle) return idle;
  if (::unlink(path.c_str()) != 0)
    return std::unexpected(fmt::format("Failed to delete recording: {}", core::os_error_text(errno)));
  if (::unlink(side.c_str()) != 0 && errno != ENOENT)
    logs::warn(kLogTarget, "Recording '{}' deleted but failed to remove metadata sidecar '{}': {}", filename,
               side.string(), core::os_error_text(errno));
  return {};
}

}  // namespace orvel::library
