// Replaces a file's contents so that a crash, a kill or a full disk never leaves it half
// written: the bytes go to a temporary file in the same folder, are flushed, and the temporary
// is renamed over the target.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::platform {

// What the temporary adds to the target's name ("X" stands for a random character).
inline constexpr std::string_view kAtomicTemporarySuffix = ".tmp-XXXXXX";

// The error is the operating system's text for the step that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The target's name when `name` is one that write_file_atomically gives a temporary of it; none
// for any other name.
std::optional<std::string_view> atomic_temporary_target(std::string_view name);

// Removes the regular file `name` in the open folder `dir_fd` unless a write of this process is
// using it as its temporary: any other is left by a write that was cut off (a crash, a kill).
// True when it was removed; a file already gone is no error.
std::expected<bool, std::string> remove_abandoned_temporary(int dir_fd, const char* name);

}  // namespace orvel::platform
