// Replaces a file's contents so that a crash, a kill or a full disk never leaves it half
// written: the bytes go to a temporary file in the same folder, are flushed, and the temporary
// is renamed over the target.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::platform {

// What the temporary adds to the target's name ("X" stands for a random character).
inline constexpr std::string_view kAtomicTemporarySuffix = ".tmp-XXXXXX";

// The error is the operating system's text for the step that failed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orvel::platform
