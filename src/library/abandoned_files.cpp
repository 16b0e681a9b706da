#include "library/abandoned_files.h"

#include "audio/recording/recording_metadata.h"
#include "logs/log.h"
#include "platform/atomic_file.h"

#include <fmt/format.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files";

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

}  // namespace orvel::library
