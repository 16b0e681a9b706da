#include "library/recording_name.h"

#include "audio/recording/final_output.h"
#include "audio/recording/recording_metadata.h"
#include "platform/atomic_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace orvel::library {
namespace {

constexpr std::string_view kEmpty = "Filename cannot be empty.";
constexpr std::string_view kNotPlain = "Invalid filename. Please choose a file directly inside the Recordings folder.";
constexpr std::string_view kInvalidCharacters = "<>:\"|?*";
constexpr std::string_view kReserved = "That filename is reserved for internal recording artifacts. Please choose another.";

constexpr std::string_view kNoStem = "Filename needs a name before its extension.";
constexpr std::string_view kHidden = "Filename cannot start with a dot: the recording would be hidden.";

// The most a stem's files add to it: the side file's temporary is the longest of them.
std::size_t longest_suffix_bytes() {
  std::size_t longest = recording::kMetadataSuffix.size() + platform::kAtomicTemporarySuffix.size();
  for (auto suffix : recording::kProcessingTemporarySuffixes) longest = std::max(longest, suffix.size());
  return longest;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Exactly one ordinary component, read as a path of the design's platform: no drive, UNC,
// device or verbatim prefix, no root, no "." or ".." and nothing after a separator except
// further separators and "." components.
bool is_one_plain_component(std::string_view name) {
  // "\\server\share", "\\.\device", "\\?\verbatim" (either separator) and a leading separator.
  if (is_separator(name.front())) return false;
  // "C:", with or without a path behind it.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return false;
  std::vector<std::string_view> components;
  bool first = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const auto part = name.substr(start, end - start);
    // A "." counts only as the first component; empty parts are repeated or final separators.
    if (!part.empty() && (part != "." || first)) components.push_back(part);
    first = false;
    start = end + 1;
  }
  return components.size() == 1 && components.front() != "." && components.front() != "..";
}

}  // namespace

std::expected<void, std::string> validate_recording_filename(std::string_view filename) {
  if (filename.empty()) return std::unexpected(std::string(kEmpty));
  // The system calls would end the path at a NUL and act on another file than the one checked.
  if (filename.find('\0') != std::string_view::npos || !is_one_plain_component(filename))
    return std::unexpected(std::string(kNotPlain));
  if (filename.find_first_of(kInvalidCharacters) != std::string_view::npos) {
    std::string list;
    for (char c : kInvalidCharacters) {
      if (!list.empty()) list += ", ";
      list += c;
    }
    return std::unexpected("Filename contains invalid characters from: " + list);
  }
  if (recording::is_processing_temporary(filename) || filename.ends_with(recording::kMetadataSuffix))
    return std::unexpected(std::string(kReserved));
  if (!recording_stem(filename))
    return std::unexpected("Unsupported recording file type. Expected one of: " + std::string(kOpusSuffix) + ", " +
                           std::string(kWavSuffix));
  return {};
}

std::expected<void, std::string> validate_new_recording_name(std::string_view filename, std::size_t name_max) {
  const auto stem = recording_stem(filename);
  if (!stem) return {};  // validate_recording_filename names that fault
  if (stem->empty()) return std::unexpected(std::string(kNoStem));
  if (stem->front() == '.') return std::unexpected(std::string(kHidden));
  const std::size_t longest = longest_suffix_bytes();
  if (name_max > longest && stem->size() > name_max - longest)
    return std::unexpected(fmt::format(
        "Filename is too long. Please use at most {} characters (fewer with accented or non-Latin letters).",
        name_max - longest));
  return {};
}

std::size_t file_name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

std::optional<std::string_view> recording_stem(std::string_view filename) {
  for (auto suffix : {kOpusSuffix, kWavSuffix})
    if (filename.ends_with(suffix)) return filename.substr(0, filename.size() - suffix.size());
  return std::nullopt;
}

std::optional<std::filesystem::path> recording_metadata_path(const std::filesystem::path& folder,
                                                             std::string_view filename) {
  auto stem = recording_stem(filename);
  if (!stem) return std::nullopt;
  return recording::recording_metadata_path(folder, *stem);
}

}  // namespace orvel::library
