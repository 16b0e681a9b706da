#include "library/leftover_temporaries.h"

#include "audio/recording/final_output.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/recordings_folder.h"
#include "core/error_text.h"
#include "platform/rename_no_replace.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSuffixes = {recording::kBalancedSuffix, recording::kTempWavSuffix,
                                                       recording::kTempOpusSuffix, recording::kBackupSuffix};

std::optional<std::string> removal_error(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return fmt::format("Failed to remove leftover processing file '{}': {}", path.string(), core::os_error_text(errno));
}

bool entry_exists(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<std::string_view> temporary_stem(std::string_view filename) {
  for (auto suffix : kSuffixes)
    if (filename.ends_with(suffix)) return filename.substr(0, filename.size() - suffix.size());
  return std::nullopt;
}

std::expected<LeftoversCleared, std::string> clear_leftover_temporaries(shell::App& app, const fs::path& folder,
                                                                        std::string_view stem) {
  // The lock is held throughout, so no run of this stem can begin between the check and the
  // removals.
  auto processing = app.try_state<recording::RecordingProcessingState>();
  std::optional<decltype(processing->lock())> guard;
  if (processing) {
    guard.emplace(processing->lock());
    if (!*guard)
      return std::unexpected(fmt::format("Failed to lock recording processing state: {}", (*guard).error().to_string()));
    if ((**guard)->stems.contains(std::string(stem))) return LeftoversCleared{};
  }

  LeftoversCleared cleared;
  std::vector<std::string> errors;
  for (auto suffix : kSuffixes) {
    const fs::path path = folder / (std::string(stem) + std::string(suffix));
    const fs::path wav = recording::stem_wav_path(folder, stem);
    if (suffix == recording::kBackupSuffix && is_plain_file(path) && !entry_exists(wav)) {
      // Never replaces: a WAV that appeared meanwhile keeps the backup for the next time.
      if (auto restored = platform::rename_no_replace(path, wav); !restored)
        errors.push_back(fmt::format("Failed to restore '{}' from its backup: {}", wav.string(), restored.error()));
      else
        cleared.restored_backup = true;
      continue;
    }
    if (auto error = removal_error(path)) errors.push_back(std::move(*error));
  }
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
  return cleared;
}

}  // namespace orvel::library
