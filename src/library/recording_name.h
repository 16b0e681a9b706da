// Which file names the library commands accept, and the files a name stands for. The names come
// from the page and are read as the design's platform reads paths, so "\" and "C:" count as path
// syntax here although Linux treats them as ordinary characters.
#pragma once

#include <expected>
#include <filesystem>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::library {

inline constexpr std::string_view kWavSuffix = ".wav";
inline constexpr std::string_view kOpusSuffix = ".opus";

// Success, or the text of the first rule the name breaks.
std::expected<void, std::string> validate_recording_filename(std::string_view filename);

// The rules a rename's new name keeps beyond validate_recording_filename, so that the recording
// stays in reach: a stem that is neither empty nor hidden (a leading "."), and short enough that
// the longest name of its files (the side file's temporary) fits `name_max` bytes.
std::expected<void, std::string> validate_new_recording_name(std::string_view filename, std::size_t name_max);

// The file-name limit of the folder's file system (255 when it cannot be asked).
std::size_t file_name_limit(const std::filesystem::path& folder);

// The name less its final ".opus" or ".wav" (exact, case-sensitive); none for any other name.
std::optional<std::string_view> recording_stem(std::string_view filename);

// folder / (stem + ".orvel-recording.json"), or none for a name without a stem.
std::optional<std::filesystem::path> recording_metadata_path(const std::filesystem::path& folder,
                                                             std::string_view filename);

}  // namespace orvel::library
