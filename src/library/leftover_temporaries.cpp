#include "library/leftover_temporaries.h"

#include "audio/recording/final_output.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/recordings_folder.h"
#include "platform/rename_no_replace.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <vector>

namespace orvel::library {

namespace fs = std::filesystem;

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
  const fs::path wav = recording::stem_wav_path(folder, stem);
  // Links are not followed: only a file of the backup's own is put back, and only an Opus of its
  // own makes the backup a spare copy.
  std::error_code ec;
  const bool finished = fs::exists(fs::symlink_status(wav, ec)) ||
                        fs::is_regular_file(fs::symlink_status(folder / (std::string(stem) + ".opus"), ec));
  for (auto suffix : recording::kProcessingTemporarySuffixes) {
    const fs::path path = folder / (std::string(stem) + std::string(suffix));
    if (suffix == recording::kBackupSuffix && !finished && fs::is_regular_file(fs::symlink_status(path, ec))) {
      // Never replaces: a WAV that appeared meanwhile keeps the backup for the next time.
      if (auto restored = platform::rename_no_replace(path, wav); !restored)
        errors.push_back(fmt::format("Failed to restore '{}' from its backup: {}", wav.string(), restored.error()));
      else
        cleared.restored_backup = true;
      continue;
    }
    if (auto removed = recording::remove_file_if_exists(path, "Failed to remove leftover processing file"); !removed)
      errors.push_back(std::move(removed.error()));
  }
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
  return cleared;
}

}  // namespace orvel::library
