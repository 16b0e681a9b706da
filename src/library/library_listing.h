// The recordings screen's listing: the audio files of the Recordings folder, newest first, each
// with its side file's fields and its busy flag. A file that holds no audio is no recording and is
// left out, unless it is being recorded. Listing also repairs stale side files and clears what an
// interrupted post-processing, a cut-off side-file write or a start that recorded nothing left
// behind.
#pragma once

#include "shell/app.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel::library {

struct RecordingListEntry {
  std::string filename;  // a name that is not valid UTF-8 shown with U+FFFD in place of bad bytes
  std::int64_t timestamp = 0;  // callStartedAt with a side file, else the last-write time (ms)
  std::uint64_t size = 0;
  bool processing = false;
  std::optional<std::string> recorded_by;
  std::optional<std::int64_t> call_started_at;
};

shell::Json to_json(const RecordingListEntry& entry);

// Stable: entries with equal timestamps keep their order.
void sort_recordings_newest_first(std::vector<RecordingListEntry>& entries);

// The folder's entries; a folder that does not exist lists as empty.
std::expected<std::vector<RecordingListEntry>, std::string> list_recordings(shell::App& app,
                                                                            const std::filesystem::path& folder);

// The command: resolves the folder, lists it, answers the JSON array.
std::expected<shell::Json, std::string> get_recordings(shell::App& app);

}  // namespace orvel::library
