#include "library/library_listing.h"

#include "audio/recording/final_output.h"
#include "core/error_text.h"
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

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files";
constexpr auto kListedExtensions = std::to_array<std::string_view>({"opus", "mp3", "wav", "m4a", "ogg"});

// After the last ".", where a leading "." does not count, compared without case.
bool has_listed_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::find(kListedExtensions, extension) != kListedExtensions.end();
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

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
  std::ranges::stable_sort(entries, std::ranges::greater{}, &RecordingListEntry::timestamp);
}

std::expected<std::vector<RecordingListEntry>, std::string> list_recordings(shell::App& app, const fs::path& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<RecordingListEntry>{};
    return std::unexpected(fmt::format("Failed to read recordings directory '{}': {}", folder.string(),
                                       core::os_error_text(errno)));
  }
  const int dir_fd = ::dirfd(dir.get());
  std::vector<RecordingListEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return std::unexpected(fmt::format("Failed to read directory entry: {}", core::os_error_text(errno)));
      break;
    }
    const std::string_view raw_name = item->d_name;
    if (raw_name == "." || raw_name == "..") continue;
    const auto path = folder / raw_name;

    unsigned char type = item->d_type;
    struct stat info {};
    bool have_info = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(
            fmt::format("Failed to get file type for '{}': {}", path.string(), core::os_error_text(errno)));
      have_info = true;
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR || type == DT_LNK) {
      logs::warn(kLogTarget, "We have an unexpected entry in recordings: {}", path.string());
      continue;
    }
    if (!has_listed_extension(raw_name)) continue;
    auto name = platform::lossy_utf8(raw_name);
    if (name.ends_with(recording::kTempOpusSuffix) || name.ends_with(recording::kTempWavSuffix)) continue;

    if (!have_info && ::fstatat(dir_fd, item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(
          fmt::format("Failed to get metadata for '{}': {}", path.string(), core::os_error_text(errno)));
    if (info.st_mtim.tv_sec < 0)
      return std::unexpected(
          fmt::format("Can't get modified time for '{}': {}", path.string(), "the time is before the Unix epoch"));

    RecordingListEntry entry;
    entry.timestamp = std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    entry.size = static_cast<std::uint64_t>(info.st_size);
    // The side file sits beside the name on disk, which may not be valid UTF-8.
    auto metadata = read_recording_metadata(folder, raw_name);
    if (!metadata) {
      logs::warn(kLogTarget, "Ignoring recording metadata for '{}' while building listing: {}", name,
                 metadata.error());
    } else if (*metadata) {
      auto busy = reconcile_temporary_recording(app, folder, raw_name, **metadata);
      if (!busy) return std::unexpected(busy.error());
      entry.processing = *busy;
      entry.timestamp = (*metadata)->call_started_at;
      entry.call_started_at = (*metadata)->call_started_at;
      entry.recorded_by = std::move((*metadata)->recorded_by);
    }
    entry.filename = std::move(name);
    entries.push_back(std::move(entry));
  }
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
