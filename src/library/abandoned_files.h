// What a write that was cut short leaves in the Recordings folder, owned by no run of this
// process: a side file's temporary whose write was killed. The listing clears it; a write still
// going in this process is never touched.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::library {

// Whether `name` is the temporary of a side file's write.
bool is_side_file_temporary(std::string_view name);

// Removes the side-file temporary `name` of the open folder `folder_fd` unless a write of this
// process holds it.
std::expected<void, std::string> clear_abandoned_side_file_temporary(const std::filesystem::path& folder, int folder_fd,
                                                                     std::string_view name);

}  // namespace orvel::library
