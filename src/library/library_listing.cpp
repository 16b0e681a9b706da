#include "library/library_listing.h"

#include "core/text.h"
#include "audio/recording/final_output.h"
#include "core/error_text.h"
#include "library/abandoned_files.h"
#include "library/audio_presence.h"
#include "library/leftover_temporaries.h"
#include "library/recording_access.h"
#include "logs/log.h"
#include "platform/app_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <unordered_set>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files";
constexpr auto kListedExtensions = std::to_array<std::string_view>({"opus", "mp3", "wav", "m4a", "ogg"});

// After the last ".", where a leading "." does not count, compared without case.
bool has_listed_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  return std::ranges::any_of(kListedExtensions, [&](std::string_view listed) {
    return std::ranges::equal(extension, listed,
                              [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  });
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// One directory entry and what the file system said of it.
struct Scanned {
  const char* raw_name = nullptr;  // as on disk, maybe not UTF-8; lives as long as the dirent
  unsigned char type = DT_UNKNOWN;
  bool listed = false;  // a file of a listed kind, not a post-processing temporary
  bool no_audio = false;  // a small file known to hold no audio
  int stat_error = 0;
  struct stat info {};
  std::expected<std::optional<recording::RecordingMetadata>, std::string> metadata;
};

// The system calls of one entry: its type when the enumeration did not give it, the metadata
// of a listed file and its side file.
void query(int dir_fd, const fs::path& folder, Scanned& s, DescriptorBatch& side_files) {
  bool have_info = false;
  if (s.type == DT_UNKNOWN) {
    if (::fstatat(dir_fd, s.raw_name, &s.info, AT_SYMLINK_NOFOLLOW) != 0) {
      s.stat_error = errno;
      return;
    }
    have_info = true;
    s.type = S_ISDIR(s.info.st_mode) ? DT_DIR : S_ISLNK(s.info.st_mode) ? DT_LNK : DT_REG;
  }
  const std::string_view name = s.raw_name;
  s.listed = s.type != DT_DIR && s.type != DT_LNK && has_listed_extension(name) &&
             !recording::is_processing_temporary(name);
  if (!s.listed) return;
  if (!have_info && ::fstatat(dir_fd, s.raw_name, &s.info, AT_SYMLINK_NOFOLLOW) != 0) {
    s.stat_error = errno;
    return;
  }
  s.metadata = read_recording_metadata(folder, s.raw_name, dir_fd, &side_files);
  if (static_cast<std::uint64_t>(s.info.st_size) <= kMostBytesWithoutAudio)
    s.no_audio = file_holds_no_audio(s.raw_name, dir_fd);
}

// Room for every entry the folder may hold, so the listing is not copied as it grows; pages of
// the room left unused are never touched. Directory sizes only hint at the count (ext4 gives at
// least 12 bytes a name, names of recordings take more), so a wrong hint costs no more than
// growing.
std::size_t capacity_hint(int dir_fd) {
  constexpr std::size_t kMostReserved = 1 << 16;
  struct stat info {};
  if (::fstat(dir_fd, &info) != 0 || info.st_size <= 0) return 0;
  return std::min(static_cast<std::size_t>(info.st_size) / 32, kMostReserved);
}

}  // namespace

shell::Json to_json(const RecordingListEntry& entry) {
  shell::Json json;
  json["filename"] = entry.filename;
  json["timestamp"] = entry.timestamp;
  json["size"] = entry.size;
  json["processing"] = entry.processing;
  json["recordedBy"] = entry.recorded_by ? shell::Json(*entry.recorded_by) : shell::Json(nullptr);
  json["callStartedAt"] = entry.call_started_at ? shell::Json(*entry.call_started_at) : shell::Json(nullptr);
  return json;
}

void sort_recordings_newest_first(std::vector<RecordingListEntry>& entries) {
  // The keys are sorted rather than the entries, and the entries then moved once into place:
  // cheaper than merging 100-byte entries through a buffer as large as half the listing.
  struct Key {
    std::int64_t timestamp;
    std::size_t from;
  };
  std::vector<Key> order;
  order.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) order.push_back({entries[i].timestamp, i});
  // Equal timestamps keep their order.
  std::ranges::sort(order, [](const Key& a, const Key& b) {
    return a.timestamp != b.timestamp ? a.timestamp > b.timestamp : a.from < b.from;
  });
  // Entry `order[i].from` goes to place i, one cycle of the permutation at a time; a place
  // that has been filled points at itself.
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (order[start].from == start) continue;
    RecordingListEntry held = std::move(entries[start]);
    std::size_t place = start;
    while (order[place].from != start) {
      const std::size_t from = order[place].from;
      entries[place] = std::move(entries[from]);
      order[place].from = place;
      place = from;
    }
    entries[place] = std::move(held);
    order[place].from = place;
  }
}

std::expected<std::vector<RecordingListEntry>, std::string> list_recordings(shell::App& app, const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<RecordingListEntry>{};
    const auto cause = core::os_error_text(errno);
    return std::unexpected(fmt::format("Failed to read recordings directory '{}': {}", folder.string(), cause));
  }
  const int dir_fd = ::dirfd(dir.get());
  std::vector<RecordingListEntry> entries;
  entries.reserve(capacity_hint(dir_fd));
  // Side files are closed in batches: system calls are most of a listing's cost.
  DescriptorBatch side_files;
  bool restored_backup = false;
  // Each stem's leftovers are cleared once, whichever of its files comes first.
  std::unordered_set<std::string> cleared_stems;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return std::unexpected(fmt::format("Failed to read directory entry: {}", core::os_error_text(errno)));
      break;
    }
    const std::string_view raw_name = item->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    Scanned s;
    s.raw_name = item->d_name;
    s.type = item->d_type;
    query(dir_fd, folder, s, side_files);

    auto path = [&] { return (folder / raw_name).string(); };
    if (s.type == DT_UNKNOWN && s.stat_error != 0)
      return std::unexpected(
          fmt::format("Failed to get file type for '{}': {}", path(), core::os_error_text(s.stat_error)));
    if (s.type == DT_DIR || s.type == DT_LNK) {
      logs::warn(kLogTarget, "We have an unexpected entry in recordings: {}", path());
      continue;
    }
    if (!s.listed) {
      if (is_side_file_temporary(raw_name)) {
        if (auto cleared = clear_abandoned_side_file_temporary(folder, dir_fd, raw_name); !cleared)
          logs::warn(kLogTarget, "Leaving a side file's temporary for now: {}", cleared.error());
        continue;
      }
      // What a post-processing that is not running left behind.
      if (auto stem = recording::processing_temporary_stem(raw_name); stem && cleared_stems.emplace(*stem).second) {
        auto cleared = clear_leftover_temporaries(app, folder, *stem);
        if (!cleared) logs::warn(kLogTarget, "Leaving leftover processing files for now: {}", cleared.error());
        else restored_backup = restored_backup || cleared->restored_backup;
      }
      continue;
    }
    if (s.stat_error != 0)
      return std::unexpected(
          fmt::format("Failed to get metadata for '{}': {}", path(), core::os_error_text(s.stat_error)));
    if (s.info.st_mtim.tv_sec < 0)
      return std::unexpected(
          fmt::format("Can't get modified time for '{}': {}", path(), "the time is before the Unix epoch"));

    RecordingListEntry entry;
    entry.filename = core::lossy_utf8(raw_name);
    entry.timestamp = std::int64_t{s.info.st_mtim.tv_sec} * 1000 + s.info.st_mtim.tv_nsec / 1'000'000;
    entry.size = static_cast<std::uint64_t>(s.info.st_size);
    if (!s.metadata) {
      logs::warn(kLogTarget, "Ignoring recording metadata for '{}' while building listing: {}", entry.filename,
                 s.metadata.error());
    } else if (*s.metadata) {
      auto& metadata = **s.metadata;
      auto busy = reconcile_temporary_recording(app, folder, raw_name, metadata);
      if (!busy) return std::unexpected(busy.error());
      entry.processing = *busy;
      entry.timestamp = metadata.call_started_at;
      entry.call_started_at = metadata.call_started_at;
      entry.recorded_by = std::move(metadata.recorded_by);
    }
    // Nothing to play: no recording, unless it is being made. With its side file, what a start
    // that recorded nothing left, which goes once no run holds it.
    if (s.no_audio && !entry.processing) {
      if (s.metadata && *s.metadata)
        if (auto cleared = clear_failed_start(app, folder, dir_fd, raw_name); !cleared)
          logs::warn(kLogTarget, "Leaving a recording without audio for now: {}", cleared.error());
      continue;
    }
    entries.push_back(std::move(entry));
  }
  // A WAV put back from its backup may have come too late for this pass over the folder.
  if (restored_backup) return list_recordings(app, folder);
  sort_recordings_newest_first(entries);
  return entries;
}

std::expected<shell::Json, std::string> get_recordings(shell::App& app) {
  auto folder = library_folder();
  if (!folder) return std::unexpected(folder.error());
  logs::debug(kLogTarget, "App data directory: {}", folder->parent_path().string());
  auto entries = list_recordings(app, *folder);
  if (!entries) return std::unexpected(entries.error());
  auto answer = shell::Json::array();
  for (const auto& entry : *entries) answer.push_back(to_json(entry));
  return answer;
}

}  // namespace orvel::library
