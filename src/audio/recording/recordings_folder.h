// Where recordings live: the Recordings folder in the application's roaming data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::recording {

// The folder, or "unknown path" when the data folder cannot be determined.
std::expected<std::filesystem::path, std::string> recordings_folder();

std::filesystem::path stem_wav_path(const std::filesystem::path& folder, std::string_view stem);

}  // namespace orvel::recording
