// The JSON side file beside every recording ("<stem>.orvel-recording.json"): who recorded it,
// when the call started, and whether it is still being recorded or post-processed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::shell {
class App;
}

namespace orvel::recording {

inline constexpr std::string_view kMetadataSuffix = ".orvel-recording.json";

struct RecordingMetadata {
  std::uint32_t schema_version = 1;
  std::string recorded_by;
  std::int64_t call_started_at = 0;  // milliseconds since the Unix epoch, UTC
  bool temporary = false;

  bool operator==(const RecordingMetadata&) const = default;
};

std::filesystem::path recording_metadata_path(const std::filesystem::path& folder, std::string_view stem);

// Pretty JSON, two-space indent, members in field order, no final line feed. Fails only for a
// recordedBy that is not valid UTF-8.
std::expected<std::string, std::string> serialize_recording_metadata(const RecordingMetadata& metadata);

// The strict reader: errors read like "missing field `recordedBy` at line 4 column 1".
std::expected<RecordingMetadata, std::string> deserialize_recording_metadata(std::string_view bytes);

// The side file exactly as serialize_recording_metadata lays it out, with a recordedBy of
// printable ASCII and no escapes: what the strict reader would read, found without building a
// JSON value. None for any other text, which only the strict reader reads.
std::optional<RecordingMetadata> read_written_recording_metadata(std::string_view bytes);

// Writes the side file through a temporary beside it that is renamed over it, so a crash never
// leaves half a side file.
std::expected<void, std::string> write_recording_metadata(const std::filesystem::path& folder, std::string_view stem,
                                                          const RecordingMetadata& metadata);

// The end of post-processing: the side file says temporary no more (other members dropped), and
// the stem leaves RecordingProcessingState, whatever happened to the file.
std::expected<void, std::string> clear_temporary_metadata(shell::App& app, const std::filesystem::path& folder,
                                                          std::string_view stem);

}  // namespace orvel::recording
