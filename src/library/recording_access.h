// What every library command shares: the Recordings folder, a recording's side file, the busy
// test (still recorded or post-processed) with the repair of a side file left temporary by an
// interrupted recording, and the access check of the preview and the upload.
#pragma once

#include "audio/recording/recording_metadata.h"
#include "library/descriptor_batch.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::shell {
class App;
}

namespace orvel::library {

inline constexpr std::string_view kBusyText = "Recording is still being post-processed. Please wait and try again.";

// The Recordings folder, resolved afresh and never created (the recording start creates it).
// Error: "Failed to get app data directory: {}".
std::expected<std::filesystem::path, std::string> library_folder();

// The recording's side file; none when the name has no stem or the side file does not exist (or
// could not: its name would pass the file system's limit).
// Only a regular file of at most 1 MiB is read: a symbolic link in its place is refused, not
// followed, and a named pipe is refused without waiting for a writer. A caller that holds the folder open
// passes its descriptor, which spares the kernel the walk down the folder's path.
std::expected<std::optional<recording::RecordingMetadata>, std::string> read_recording_metadata(
    const std::filesystem::path& folder, std::string_view filename, int folder_fd = -1,
    DescriptorBatch* close_later = nullptr);

// Whether this process is recording the stem or post-processing it. A stem whose side file was
// read before the call is not missed while a start or a stop moves it from one state to the
// other (a start marks the stem before it writes the side file).
std::expected<bool, std::string> stem_in_use(shell::App& app, std::string_view stem);

// Busy (true) when the record says temporary and its stem is being recorded or post-processed.
// A temporary record of an idle stem is stale: its post-processing temporaries are removed and
// the side file is rewritten with temporary false, and the answer is not busy. A repair that
// fails (a full disk) is a warning in the log and is tried again next time; only a poisoned
// lock is an error.
std::expected<bool, std::string> reconcile_temporary_recording(shell::App& app, const std::filesystem::path& folder,
                                                               std::string_view filename,
                                                               const recording::RecordingMetadata& metadata);

// Fails with kBusyText for a busy recording; tries to repair a stale side file on the way.
std::expected<void, std::string> ensure_recording_not_processing(shell::App& app, const std::filesystem::path& folder,
                                                                 std::string_view filename);

// For rename and delete, which must not be locked out by a side file that cannot be read: busy
// as above, and for an unreadable side file busy only while this process records or
// post-processes the stem. Success carries the side file's error, when there was one.
std::expected<std::optional<std::string>, std::string> ensure_recording_idle(shell::App& app,
                                                                             const std::filesystem::path& folder,
                                                                             std::string_view filename);

// For the preview and the upload: the recording's full path once the name passes the rules.
// An existing entry is answered at once; a missing one only when it is not busy.
std::expected<std::filesystem::path, std::string> check_recording_access(shell::App& app,
                                                                         const std::filesystem::path& folder,
                                                                         std::string_view filename);

}  // namespace orvel::library
