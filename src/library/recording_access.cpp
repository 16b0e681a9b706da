#include "library/recording_access.h"

#include "audio/recording/recording_state.h"
#include "audio/recording/active_recording.h"
#include "audio/recording/final_output.h"
#include "audio/recording/recordings_folder.h"
#include "core/error_text.h"
#include "library/recording_name.h"
#include "logs/log.h"
#include "platform/atomic_file.h"
#include "platform/regular_file.h"
#include "shell/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <type_traits>
#include <fmt/format.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvel_recorder_lib::files";

// A side file is a few hundred bytes; one this large is no record of ours.
constexpr std::uint64_t kMaxSideFileBytes = 1024 * 1024;

std::string open_error_text(const platform::OpenFailure& failure) {
  // O_NOFOLLOW answers a symbolic link with ELOOP, whose own text would mislead.
  if (failure.code == ELOOP) return "the side file is a symbolic link";
  if (failure.code == 0) return "the side file is not a regular file";
  return failure.text();
}

// The side file's descriptor, closed at once or handed to the caller's batch.
struct SideFile {
  platform::FileDescriptor file;
  DescriptorBatch* close_later;
  ~SideFile() {
    if (close_later) close_later->close_later(std::move(file));
  }
};

// One read: the bytes it got, or the errno.
std::expected<std::size_t, int> read_some(int fd, char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

template <class State>
std::expected<bool, std::string> holds_stem(shell::App& app, std::string_view what, std::string_view stem) {
  auto state = app.try_state<State>();
  if (!state) return false;
  auto guard = state->lock();
  if (!guard) return std::unexpected(fmt::format("Failed to lock {}: {}", what, guard.error().to_string()));
  if constexpr (std::is_same_v<State, recording::RecordingState>) {
    return (*guard)->active && (*guard)->active->filename == stem;
  } else {
    return (*guard)->stems.contains(std::string(stem));
  }
}

std::expected<void, std::string> remove_stale_artifact(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(fmt::format("Failed to remove stale processing artifact '{}': {}", path.string(),
                                     core::os_error_text(errno)));
}

// Removes the stem's temporary outputs and rewrites the side file with temporary false.
std::expected<void, std::string> repair_stale_side_file(const fs::path& folder, std::string_view filename,
                                                        std::string_view stem,
                                                        const recording::RecordingMetadata& metadata) {
  for (auto suffix : {recording::kTempOpusSuffix, recording::kTempWavSuffix}) {
    if (auto removed = remove_stale_artifact(folder / (std::string(stem) + std::string(suffix))); !removed)
      return removed;
  }
  auto repaired = metadata;
  repaired.temporary = false;
  auto text = recording::serialize_recording_metadata(repaired);
  if (!text)
    return std::unexpected(fmt::format("Failed to serialize recording metadata for '{}': {}", filename, text.error()));
  // Through a temporary renamed over the side file: a crash never leaves half a record, and a
  // symbolic link in its place is replaced, not written through.
  if (auto written = platform::write_file_atomically(*recording_metadata_path(folder, filename), *text); !written)
    return std::unexpected(fmt::format("Failed to write recording metadata for '{}': {}", filename, written.error()));
  return {};
}

}  // namespace

std::expected<bool, std::string> stem_in_use(shell::App& app, std::string_view stem) {
  // One lock at a time, never both together. A start stores its recording before the stem leaves
  // the processing set, and a stop puts the stem in the set before its recording leaves: asking
  // the set on both sides of the recording state sees a stem that passes from one to the other.
  constexpr std::string_view kProcessing = "recording processing state";
  auto processing = holds_stem<recording::RecordingProcessingState>(app, kProcessing, stem);
  if (!processing || *processing) return processing;
  auto active = holds_stem<recording::RecordingState>(app, "recording state", stem);
  if (!active || *active) return active;
  return holds_stem<recording::RecordingProcessingState>(app, kProcessing, stem);
}

std::expected<fs::path, std::string> library_folder() {
  auto folder = recording::recordings_folder();
  if (!folder) return std::unexpected(fmt::format("Failed to get app data directory: {}", folder.error()));
  return *folder;
}

std::expected<std::optional<recording::RecordingMetadata>, std::string> read_recording_metadata(
    const fs::path& folder, std::string_view filename, int folder_fd, DescriptorBatch* close_later) {
  const auto stem = recording_stem(filename);
  if (!stem) return std::nullopt;
  // Through the open folder by its name alone, else by the full path.
  std::string name;
  name.reserve(stem->size() + recording::kMetadataSuffix.size());
  name.append(*stem).append(recording::kMetadataSuffix);
  const std::string path = folder_fd < 0 ? (folder / name).string() : std::move(name);
  const int at = folder_fd < 0 ? AT_FDCWD : folder_fd;
  const auto read_failed = [&](std::string_view cause) {
    return std::unexpected(fmt::format("Failed to read recording metadata for '{}': {}", filename, cause));
  };

  // Opened once, never blocking, and read only when it is a regular file of a sane size.
  auto opened = platform::open_regular_file(path.c_str(), at);
  if (!opened) {
    // A side-file name past the file system's limit is one that cannot exist.
    if (opened.error().missing() || opened.error().code == ENAMETOOLONG) return std::nullopt;
    return read_failed(open_error_text(opened.error()));
  }
  const SideFile side{std::move(opened->file), close_later};
  const int fd = side.file.get();
  const std::string too_large = "the side file is larger than 1 MiB";
  if (opened->size > kMaxSideFileBytes) return read_failed(too_large);

  // A read that returns less than asked has reached the end of a regular file on Linux, so this
  // is usually the whole record for one system call.
  std::array<char, 4096> buffer;
  auto head = read_some(fd, buffer.data(), buffer.size());
  if (!head) return read_failed(core::os_error_text(head.error()));
  if (*head < buffer.size())
    if (auto metadata = recording::deserialize_recording_metadata(std::string_view(buffer.data(), *head)))
      return std::move(*metadata);
  // Longer than the buffer, or the bytes did not parse: should the short read not have been the
  // end after all, the rest is read before the record counts as unparsable.
  std::string bytes(buffer.data(), *head);
  while (*head > 0) {
    if (bytes.size() > kMaxSideFileBytes) return read_failed(too_large);
    head = read_some(fd, buffer.data(), buffer.size());
    if (!head) return read_failed(core::os_error_text(head.error()));
    bytes.append(buffer.data(), *head);
  }
  auto metadata = recording::deserialize_recording_metadata(bytes);
  if (!metadata)
    return std::unexpected(fmt::format("Failed to parse recording metadata for '{}': {}", filename, metadata.error()));
  return std::move(*metadata);
}

std::expected<bool, std::string> reconcile_temporary_recording(shell::App& app, const fs::path& folder,
                                                               std::string_view filename,
                                                               const recording::RecordingMetadata& metadata) {
  const auto stem = recording_stem(filename);
  if (!stem || !metadata.temporary) return false;
  auto busy = stem_in_use(app, *stem);
  if (!busy || *busy) return busy;

  // Stale: left by a recording or post-processing that ended without finishing. The repair only
  // tidies up, so a full disk must not cost the user the listing, a rename or a delete.
  if (auto repaired = repair_stale_side_file(folder, filename, *stem, metadata); !repaired)
    logs::warn(kLogTarget, "Leaving the side file of '{}' marked temporary, to be repaired at the next listing: {}",
               filename, repaired.error());
  return false;
}

std::expected<std::optional<std::string>, std::string> ensure_recording_idle(shell::App& app, const fs::path& folder,
                                                                            std::string_view filename) {
  auto metadata = read_recording_metadata(folder, filename);
  if (metadata) {
    if (!*metadata) return std::nullopt;
    auto busy = reconcile_temporary_recording(app, folder, filename, **metadata);
    if (!busy) return std::unexpected(busy.error());
    if (*busy) return std::unexpected(std::string(kBusyText));
    return std::nullopt;
  }
  // Without the record, the recording is busy only when this process is recording or
  // post-processing its stem.
  const auto stem = recording_stem(filename);
  if (!stem) return std::unexpected(metadata.error());
  auto busy = stem_in_use(app, *stem);
  if (!busy) return std::unexpected(busy.error());
  if (*busy) return std::unexpected(std::string(kBusyText));
  return std::optional<std::string>(std::move(metadata.error()));
}

std::expected<void, std::string> ensure_recording_not_processing(shell::App& app, const fs::path& folder,
                                                                 std::string_view filename) {
  auto idle = ensure_recording_idle(app, folder, filename);
  if (!idle) return std::unexpected(std::move(idle.error()));
  if (*idle) return std::unexpected(std::move(**idle));
  return {};
}

std::expected<fs::path, std::string> check_recording_access(shell::App& app, const fs::path& folder,
                                                            std::string_view filename) {
  if (auto valid = validate_recording_filename(filename); !valid) return std::unexpected(valid.error());
  auto path = folder / filename;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    // A symbolic link is not a recording: it is refused as a missing one, never followed.
    if (!S_ISLNK(info.st_mode)) return path;
    return std::unexpected(fmt::format("Failed to access recording '{}': {}", filename, core::os_error_text(ENOENT)));
  }
  if (errno != ENOENT)
    return std::unexpected(fmt::format("Failed to access recording '{}': {}", filename, core::os_error_text(errno)));
  if (auto idle = ensure_recording_not_processing(app, folder, filename); !idle) return std::unexpected(idle.error());
  return path;
}

}  // namespace orvel::library
