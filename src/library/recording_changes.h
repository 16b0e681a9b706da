// Rename and delete of one recording; the side file moves or goes with it. Both refuse a busy
// recording and repair a stale side file first; a side file that cannot be read does not stop
// them, and what they could not do with it reaches the user as a warning.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace orvel::shell {
class App;
}

namespace orvel::library {

// Lets a test change the folder between the checks and the moves, as another program could.
struct RenameSeam {
  std::function<void()> before_primary_rename;
  std::function<void()> before_side_file_move;
};

// Never replaces an existing file, whatever appears between the checks and the rename; a failed
// side-file move puts the recording back under its old name. The new name must keep the
// recording in reach (validate_new_recording_name) and share its stem with no other recording.
std::expected<void, std::string> rename_recording(shell::App& app, std::string_view old_filename,
                                                  std::string_view new_filename, const RenameSeam& seam = {});

// Deletes the recording, what a post-processing of its stem left behind, then its side file.
std::expected<void, std::string> delete_recording(shell::App& app, std::string_view filename);

}  // namespace orvel::library
