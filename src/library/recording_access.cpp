#include "library/recording_access.h"

#include "audio/recording/recording_state.h"
#include "audio/recording/active_recording.h"
#include "audio/recording/final_output.h"
#include "audio/recording/recordings_folder.h"
#include "core/error_text.h"
#include "library/recording_name.h"
#include "platform/atomic_file.h"
#include "shell/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <type_traits>
#include <fmt/format.h>

namespace orvel::library {
namespace {

namespace fs = std::filesystem;

std::string read_error_text(int code) {
  // O_NOFOLLOW answers a symbolic link with ELOOP, whose own text would mislead.
  if (code == ELOOP) return "the side file is a symbolic link";
  return core::os_error_text(code);
}

// Opens a side file without following a link: a descriptor, -1 when it does not exist, else
// the errno of the failure.
std::expected<int, int> open_side_file(int folder_fd, const char* path) {
  const int fd = ::openat(folder_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0 || errno == ENOENT) return fd;
  return std::unexpected(errno);
}

void release(int fd, DescriptorBatch* close_later) {
  if (close_later) close_later->close_later(fd);
  else ::close(fd);
}

// One read into `buffer`: the bytes it got, none when the file does not exist, else the errno.
// A side file is a few hundred bytes, and a read that returns less than asked has reached the
// end of a regular file on Linux, so this is usually the whole file for one system call.
std::expected<std::optional<std::string_view>, int> read_head(int folder_fd, const char* path, std::span<char> buffer,
                                                              DescriptorBatch* close_later) {
  const auto fd = open_side_file(folder_fd, path);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<std::string_view>();
  ssize_t n;
  do {
    n = ::read(*fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  const int code = errno;
  release(*fd, close_later);
  if (n < 0) return std::unexpected(code);
  return std::optional<std::string_view>(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

// The whole file, none when it does not exist, else the errno of the failure.
std::expected<std::optional<std::string>, int> read_whole_file(int folder_fd, const char* path) {
  const auto fd = open_side_file(folder_fd, path);
  if (!fd) return std::unexpected(fd.error());
  if (*fd < 0) return std::optional<std::string>();
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(*fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(*fd);
      return std::unexpected(code);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return std::optional<std::string>(std::move(bytes));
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

}  // namespace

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
  const auto read_failed = [&](int code) {
    return std::unexpected(
        fmt::format("Failed to read recording metadata for '{}': {}", filename, read_error_text(code)));
  };

  std::array<char, 4096> buffer;
  auto head = read_head(at, path.c_str(), buffer, close_later);
  if (!head) return read_failed(head.error());
  if (!*head) return std::nullopt;
  if ((*head)->size() < buffer.size())
    if (auto metadata = recording::deserialize_recording_metadata(**head)) return std::move(*metadata);
  // Longer than the buffer, or the bytes did not parse: should the short read not have been the
  // end after all, the record is read again up to the real end before it counts as unparsable.
  auto bytes = read_whole_file(at, path.c_str());
  if (!bytes) return read_failed(bytes.error());
  if (!*bytes) return std::nullopt;
  auto metadata = recording::deserialize_recording_metadata(**bytes);
  if (!metadata)
    return std::unexpected(fmt::format("Failed to parse recording metadata for '{}': {}", filename, metadata.error()));
  return std::move(*metadata);
}

std::expected<bool, std::string> reconcile_temporary_recording(shell::App& app, const fs::path& folder,
                                                               std::string_view filename,
                                                               const recording::RecordingMetadata& metadata) {
  const auto stem = recording_stem(filename);
  if (!stem || !metadata.temporary) return false;
  // One lock at a time, never both together.
  auto active = holds_stem<recording::RecordingState>(app, "recording state", *stem);
  if (!active) return std::unexpected(active.error());
  if (*active) return true;
  auto processing = holds_stem<recording::RecordingProcessingState>(app, "recording processing state", *stem);
  if (!processing) return std::unexpected(processing.error());
  if (*processing) return true;

  // Stale: left by a recording or post-processing that ended without finishing.
  for (auto suffix : {recording::kTempOpusSuffix, recording::kTempWavSuffix}) {
    if (auto removed = remove_stale_artifact(folder / (std::string(*stem) + std::string(suffix))); !removed)
      return std::unexpected(removed.error());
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
  return false;
}

std::expected<void, std::string> ensure_recording_not_processing(shell::App& app, const fs::path& folder,
                                                                 std::string_view filename) {
  auto metadata = read_recording_metadata(folder, filename);
  if (!metadata) return std::unexpected(metadata.error());
  if (!*metadata) return {};
  auto busy = reconcile_temporary_recording(app, folder, filename, **metadata);
  if (!busy) return std::unexpected(busy.error());
  if (*busy) return std::unexpected(std::string(kBusyText));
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
