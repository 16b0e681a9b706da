#include "library/abandoned_files.h"

#include "audio/recording/recording_metadata.h"
#include "core/error_text.h"
#include "library/audio_presence.h"
#include "library/recording_access.h"
#include "library/recording_name.h"
#include "logs/log.h"
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files";

std::expected<void, std::string> remove_entry(const fs::path& folder, int folder_fd, const std::string& name) {
  if (::unlinkat(folder_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return std::unexpected(fmt::format("Failed to remove '{}': {}", (folder / name).string(), core::os_error_text(errno)));
}

}  // namespace

bool is_side_file_temporary(std::string_view name) {
  const auto target = platform::atomic_temporary_target(name);
  return target && target->ends_with(recording::kMetadataSuffix);
}

std::expected<void, std::string> clear_abandoned_side_file_temporary(const fs::path& folder, int folder_fd,
                                                                     std::string_view name) {
  const std::string entry(name);
  auto removed = platform::remove_abandoned_temporary(folder_fd, entry.c_str());
  if (!removed)
    return std::unexpected(fmt::format("Failed to remove '{}': {}", (folder / entry).string(), removed.error()));
  if (*removed) logs::info(kLogTarget, "Removed '{}', left by a side-file write that was cut off", entry);
  return {};
}

std::expected<void, std::string> clear_failed_start(shell::App& app, const fs::path& folder, int folder_fd,
                                                    std::string_view name) {
  const auto stem = recording_stem(name);
  if (!stem || !name.ends_with(".wav")) return {};
  // The side file was read before, so a start still going is seen here whatever moment it is at.
  auto in_use = stem_in_use(app, *stem);
  if (!in_use) return std::unexpected(in_use.error());
  if (*in_use) return {};
  // No run of this process writes it now, but samples may have come since the listing looked.
  const std::string wav(name);
  if (!file_holds_no_audio(wav.c_str(), folder_fd)) return {};

  // The WAV first: while the side file is there, no start takes the stem.
  if (auto removed = remove_entry(folder, folder_fd, wav); !removed) return removed;
  struct stat opus {};
  if (::fstatat(folder_fd, (std::string(*stem) + ".opus").c_str(), &opus, AT_SYMLINK_NOFOLLOW) == 0) {
    logs::info(kLogTarget, "Removed '{}', which held no audio", wav);
    return {};
  }
  if (auto removed = remove_entry(folder, folder_fd, std::string(*stem) + std::string(recording::kMetadataSuffix));
      !removed)
    return removed;
  logs::info(kLogTarget, "Removed '{}' and its side file, left by a start that recorded no audio", wav);
  return {};
}

}  // namespace orvel::library
