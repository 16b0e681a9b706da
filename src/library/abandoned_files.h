// What a write or a start that was cut short leaves in the Recordings folder, owned by no run of
// this process: a side file's temporary whose write was killed, and the header-only WAV and side
// file of a start that wrote no sample (its first write failed on a full disk). The listing clears
// them; a recording or a write still going in this process is never touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::shell {
class App;
}

namespace orvel::library {

// Whether `name` is the temporary of a side file's write.
bool is_side_file_temporary(std::string_view name);

// Removes the side-file temporary `name` of the open folder `folder_fd` unless a write of this
// process holds it.
std::expected<void, std::string> clear_abandoned_side_file_temporary(const std::filesystem::path& folder, int folder_fd,
                                                                     std::string_view name);

// For a WAV `name` seen to hold no audio and whose side file was read: removes the WAV and its
// side file unless the stem is in use (being recorded or post-processed). The side file stays
// when the stem's Opus is there, which it describes too.
std::expected<void, std::string> clear_failed_start(shell::App& app, const std::filesystem::path& folder,
                                                    int folder_fd, std::string_view name);

}  // namespace orvel::library
