/*
 * Reads and writes the JSON side file of a recording. Writing lays the members out in a fixed
 * order with two-space indent and hands the text to the atomic file writer. Reading first tries an
 * exact-layout matcher for text this code wrote, then falls back to the strict core::json reader,
 * which takes an object with members in any order or a positional array and adds a line and column
 * to each error. clear_temporary_metadata rewrites the file with temporary false, then drops the
 * stem from RecordingProcessingState whatever the file step did, joining both errors.
 */
#include "audio/recording/recording_metadata.h"

#include "audio/recording/recording_state.h"
#include "core/json.h"
#include "platform/atomic_file.h"
#include "shell/app.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace orvel::recording {

namespace {

namespace reader = core::json;
using Json = core::json::Record;

// Names the reader's type and length messages quote for this record.
constexpr std::string_view kRecordName = "struct RecordingMetadata";
constexpr std::string_view kArrayShape = "struct RecordingMetadata with 4 elements";

// The order is both the object key table and the array position table; it must match store_field's
// cases, and the first three are required.
constexpr std::array<std::string_view, 4> kFields = {"schemaVersion", "recordedBy", "callStartedAt", "temporary"};

// Stores field `index` of the record; the reader's message when the value does not fit.
std::optional<std::string> store_field(RecordingMetadata& record, std::size_t index, const Json& value) {
  // Callers pass indices below kFields.size(), so the default case is only temporary.
  switch (index) {
    case 0:
      if (auto v = reader::read_u32(value)) record.schema_version = *v;
      else return v.error();
      break;
    case 1:
      if (auto v = reader::read_string(value)) record.recorded_by = std::move(*v);
      else return v.error();
      break;
    case 2:
      if (auto v = reader::read_i64(value)) record.call_started_at = *v;
      else return v.error();
      break;
    default:
      if (auto v = reader::read_bool(value)) record.temporary = *v;
      else return v.error();
  }
  return std::nullopt;
}

// Reads `literal` at the front of `text`.
bool take(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Up to `max_digits` decimal digits without a leading zero (a lone "0" aside), so the value
// fits its field and means what the JSON number means.
std::optional<std::uint64_t> take_digits(std::string_view& text, std::size_t max_digits) {
  std::size_t n = 0;
  std::uint64_t value = 0;
  // The loop reads one digit past max_digits so an overlong number is refused rather than cut:
  // with 9, "1234567890" reads 10 digits and fails. At most 19 digits stay below the uint64_t
  // limit, so the accumulator cannot overflow.
  while (n < text.size() && n <= max_digits && text[n] >= '0' && text[n] <= '9')
    value = value * 10 + static_cast<std::uint64_t>(text[n++] - '0');
  // A leading zero such as "07" is refused, as JSON forbids it.
  if (n == 0 || n > max_digits || (n > 1 && text[0] == '0')) return std::nullopt;
  text.remove_prefix(n);
  return value;
}

}  // namespace

std::filesystem::path recording_metadata_path(const std::filesystem::path& folder, std::string_view stem) {
  return folder / (std::string(stem) + std::string(kMetadataSuffix));
}

std::expected<std::string, std::string> serialize_recording_metadata(const RecordingMetadata& metadata) {
  // ordered_json keeps insertion order, which the literal layout in
  // read_written_recording_metadata depends on.
  nlohmann::ordered_json json;
  json["schemaVersion"] = metadata.schema_version;
  json["recordedBy"] = metadata.recorded_by;
  json["callStartedAt"] = metadata.call_started_at;
  json["temporary"] = metadata.temporary;
  try {
    // Escapes only what JSON requires (control characters as lower-case \u00xx); UTF-8 as is.
    return json.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<RecordingMetadata> read_written_recording_metadata(std::string_view text) {
  RecordingMetadata record;
  // Any other spacing, member order or extra member returns none and leaves the text to the strict
  // reader. Nine digits stay below the uint32_t limit.
  if (!take(text, "{\n  \"schemaVersion\": ")) return std::nullopt;
  const auto version = take_digits(text, 9);
  if (!version || !take(text, ",\n  \"recordedBy\": \"")) return std::nullopt;
  record.schema_version = static_cast<std::uint32_t>(*version);

  // Backslashes are refused below, so the first quote is the closing one and no escaped quote can
  // be mistaken for it.
  const auto quote = text.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const auto name = text.substr(0, quote);
  // Escapes, control characters and UTF-8 are left to the strict reader.
  if (!std::ranges::all_of(name, [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; })) return std::nullopt;
  record.recorded_by = name;
  // The closing quote stays in text and is matched by the next literal.
  text.remove_prefix(quote);

  if (!take(text, "\",\n  \"callStartedAt\": ")) return std::nullopt;
  const bool negative = take(text, "-");
  const auto started = take_digits(text, 18);
  // At most 18 digits stay below 10^18, so negating cannot overflow; "-0" is left to the strict
  // reader.
  if (!started || (negative && *started == 0)) return std::nullopt;
  record.call_started_at = negative ? -static_cast<std::int64_t>(*started) : static_cast<std::int64_t>(*started);

  if (!take(text, ",\n  \"temporary\": ")) return std::nullopt;
  if (take(text, "true")) record.temporary = true;
  else if (!take(text, "false")) return std::nullopt;
  // Exactly "\n}" with nothing after, as dump writes no final line feed.
  if (text != "\n}") return std::nullopt;
  return record;
}

std::expected<RecordingMetadata, std::string> deserialize_recording_metadata(std::string_view bytes) {
  // Nearly every side file is one this program wrote.
  if (auto written = read_written_recording_metadata(bytes)) return std::move(*written);
  // Duplicates::Keep keeps repeated keys so the loop below can report them instead of the parser
  // silently picking one.
  auto parsed = reader::parse(bytes, reader::Duplicates::Keep);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // A member's fault is named at the end of its value, a record's at the end of the text.
  const auto at = [&](std::size_t offset) { return reader::position_in(bytes, offset).suffix(); };
  const std::string at_end = reader::end_of_value(bytes).suffix();
  if (!parsed->is_object() && !parsed->is_array())
    return std::unexpected(reader::invalid_type(*parsed, kRecordName) + at_end);
  // Spans are indexed in member order, matching items() and array positions, and hold the byte
  // offsets that errors point at.
  const auto spans = reader::member_spans(bytes);
  RecordingMetadata record;

  if (parsed->is_object()) {
    std::array<bool, kFields.size()> seen{};
    std::size_t member = 0;
    for (const auto& [key, value] : parsed->items()) {
      const auto& span = spans.at(member++);
      const auto field = static_cast<std::size_t>(std::find(kFields.begin(), kFields.end(), key) - kFields.begin());
      // Unknown keys are skipped, so they are not written back by clear_temporary_metadata.
      if (field == kFields.size()) continue;
      if (seen[field]) return std::unexpected(reader::duplicate_field(key) + at(span.key_end));
      seen[field] = true;
      if (auto error = store_field(record, field, value)) return std::unexpected(*error + at(span.value_end));
    }
    for (std::size_t field = 0; field < 3; ++field)  // temporary may be left out
      if (!seen[field]) return std::unexpected(reader::missing_field(kFields[field]) + at_end);
    return record;
  }

  // Type errors of the first elements are reported before any length error; a three-element array
  // leaves temporary false.
  for (std::size_t i = 0; i < parsed->size() && i < kFields.size(); ++i)
    if (auto error = store_field(record, i, (*parsed)[i])) return std::unexpected(*error + at(spans.at(i).value_end));
  if (parsed->size() > kFields.size())
    return std::unexpected("trailing characters" + at(spans.at(kFields.size()).value_start + 1));
  // Example: [1,"a"] is refused with invalid length 2.
  if (parsed->size() < 3) return std::unexpected(reader::invalid_length(parsed->size(), kArrayShape) + at_end);
  return record;
}

std::expected<void, std::string> write_recording_metadata(const std::filesystem::path& folder, std::string_view stem,
                                                          const RecordingMetadata& metadata) {
  const auto path = recording_metadata_path(folder, stem);
  auto text = serialize_recording_metadata(metadata);
  if (!text) return std::unexpected(fmt::format("Failed to serialize recording metadata: {}", text.error()));
  if (auto written = platform::write_file_atomically(path, *text); !written) {
    return std::unexpected(fmt::format("Failed to write recording metadata '{}': {}", path.string(), written.error()));
  }
  return {};
}

std::expected<void, std::string> clear_temporary_metadata(shell::App& app, const std::filesystem::path& folder,
                                                          std::string_view stem) {
  const auto path = recording_metadata_path(folder, stem);
  std::optional<std::string> file_error;
  // Binary mode hands the bytes to the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file_error = fmt::format("Failed to read recording metadata '{}': {}", path.string(), std::strerror(errno));
  } else {
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // bad() marks a read failure, as reaching the end of the file only sets eof.
    if (in.bad()) {
      file_error = fmt::format("Failed to read recording metadata '{}': {}", path.string(), std::strerror(errno));
    } else if (auto metadata = deserialize_recording_metadata(bytes); !metadata) {
      file_error = fmt::format("Failed to parse recording metadata '{}': {}", path.string(), metadata.error());
    } else {
      metadata->temporary = false;
      if (auto written = write_recording_metadata(folder, stem, *metadata); !written) file_error = written.error();
    }
  }

  std::optional<std::string> lock_error;
  // Without the state there is no mark to drop; the stem is erased even when the file step failed,
  // so the library does not keep it busy.
  if (auto processing = app.try_state<RecordingProcessingState>()) {
    if (auto guard = processing->lock()) {
      (*guard)->stems.erase(std::string(stem));
    } else {
      lock_error = fmt::format("Failed to lock recording processing state: {}", guard.error().to_string());
    }
  }

  // When both steps failed, the file error comes first and the lock error is appended.
  if (file_error && lock_error) {
    return std::unexpected(fmt::format("{}. Also failed to clear recording processing state: {}", *file_error,
                                       *lock_error));
  }
  if (file_error) return std::unexpected(*file_error);
  if (lock_error) return std::unexpected(*lock_error);
  return {};
}

}  // namespace orvel::recording
