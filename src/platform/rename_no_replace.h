// A rename that never replaces a file: rename(2) would replace one that appeared after the
// caller's checks.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace orvel::platform {

// The error is the system's text with its number ("File exists (os error 17)").
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvel::platform
