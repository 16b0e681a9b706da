/*
 * Works out where a recording's processing temporaries, balanced intermediate and final file go,
 * and rewrites a mono WAV with a gain applied before swapping it in over the recording.
 * Normalization is two calls in order: write_normalized_wav fills a temporary WAV, then
 * replace_wav_with_normalized moves the original aside as a backup, renames the temporary into
 * place and restores the original if that rename fails. Errors come back as messages rather than
 * exceptions, and removal helpers treat a missing file as success.
 */
#include "audio/recording/final_output.h"

#include "audio/recording/wav_reader.h"
#include "audio/recording/wav_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

namespace orvel::recording {
namespace fs = std::filesystem;

namespace {

std::string path_with(const fs::path& folder, std::string_view stem, std::string_view suffix) {
  return (folder / (std::string(stem) + std::string(suffix))).string();
}

// Uses the error_code overload so a failed rename becomes a message naming both paths instead of a
// thrown filesystem_error.
std::expected<void, std::string> rename_file(const fs::path& from, const fs::path& to, std::string_view message) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(fmt::format("{} '{}' -> '{}': {}", message, from.string(), to.string(), ec.message()));
  return {};
}

}  // namespace

// The first suffix in kProcessingTemporarySuffixes that ends the name wins, and the stem is
// everything before it; a name with no listed suffix yields nullopt.
std::optional<std::string_view> processing_temporary_stem(std::string_view filename) {
  for (auto suffix : kProcessingTemporarySuffixes)
    if (filename.ends_with(suffix)) return filename.substr(0, filename.size() - suffix.size());
  return std::nullopt;
}

fs::path processing_temp_path(const fs::path& folder, std::string_view stem, OutputFormat format) {
  return path_with(folder, stem, format == OutputFormat::Wav ? kTempWavSuffix : kTempOpusSuffix);
}

// A WAV output is the recording file itself, normalized in place; any other format gets a new
// ".opus" file beside it.
fs::path final_output_path(const fs::path& folder, std::string_view stem, OutputFormat format,
                           const fs::path& recording_wav) {
  return format == OutputFormat::Wav ? recording_wav : fs::path(path_with(folder, stem, ".opus"));
}

fs::path balanced_intermediate_path(const fs::path& folder, std::string_view stem) {
  return path_with(folder, stem, kBalancedSuffix);
}

std::expected<void, std::string> write_normalized_wav(const fs::path& mono_source, const fs::path& temp_wav,
                                                      float gain) {
  auto reader = WavReader::open(mono_source, kPassBufferBytes);
  if (!reader) return std::unexpected(fmt::format("Failed to open mono WAV '{}': {}", mono_source.string(), reader.error()));
  // Only mono input is accepted, because the writer below is created with one channel.
  if (reader->channels() != 1)
    return std::unexpected(fmt::format("Expected mono WAV '{}' during normalization, found {} channels",
                                       mono_source.string(), reader->channels()));
  WavWriter::Options options;
  options.buffer_bytes = kPassBufferBytes;
  options.sync_on_finalize = true;  // it is renamed over the recording next
  auto writer = WavWriter::create(temp_wav, {1, reader->sample_rate()}, options);
  if (!writer)
    return std::unexpected(fmt::format("Failed to create normalized WAV '{}': {}", temp_wav.string(), writer.error()));
  std::vector<std::int16_t> block(4096), scaled(block.size());
  // The loop runs while reads fill the whole block. For example, 10000 samples read as 4096, 4096
  // and 1808, and the short read ends it. For exactly 8192 samples, a third read returns 0, writes
  // nothing and ends.
  for (std::size_t count = block.size(); count == block.size();) {
    auto read = reader->read_samples(block);
    if (!read) return std::unexpected("Failed to read mono WAV sample: " + read.error());
    count = *read;
    scale_samples(std::span(block).first(count), gain, scaled.data());
    if (auto written = writer->write_samples(std::span(scaled).first(count)); !written)
      return std::unexpected("Failed to write normalized WAV sample: " + written.error());
  }
  // Finalizing must succeed before the file is handed to the rename step.
  if (auto finished = writer->finalize(); !finished)
    return std::unexpected(fmt::format("Failed to finalize normalized WAV '{}': {}", temp_wav.string(), finished.error()));
  return {};
}

// On success the optional holds a warning when only the backup cleanup failed.
std::expected<std::optional<std::string>, std::string> replace_wav_with_normalized(const fs::path& temp_wav,
                                                                                   const fs::path& recording_wav) {
  fs::path backup = recording_wav;
  backup.replace_extension(kBackupExtension);
  // Clearing an old backup first means the backup holds only this recording's original.
  if (auto removed = remove_file_if_exists(backup, "Failed to remove stale backup file before normalization"); !removed)
    return std::unexpected(removed.error());
  if (auto moved = rename_file(recording_wav, backup, "Failed to move original WAV file out of the way before normalization");
      !moved)
    return std::unexpected(moved.error());
  if (auto replaced = rename_file(temp_wav, recording_wav, "Failed to replace WAV file with normalized audio"); !replaced) {
    // The original is moved back so a failed swap leaves the recording where it was.
    auto restored = rename_file(backup, recording_wav, "Failed to restore original WAV file after normalization failure");
    if (restored) return std::unexpected(replaced.error() + ". The original WAV recording was restored.");
    return std::unexpected(replaced.error() + ". The original WAV recording could not be restored: " + restored.error());
  }
  // The recording already holds normalized audio here, so a leftover backup is reported as a
  // warning, not a failure.
  if (auto removed = remove_file_if_exists(backup, "Normalized WAV saved but failed to remove backup WAV"); !removed)
    return std::optional<std::string>(removed.error());
  return std::optional<std::string>();
}

std::expected<void, std::string> remove_partial_wav(const fs::path& path) {
  std::error_code ec;
  // A path that is absent, or whose status cannot be read, counts as nothing to remove.
  if (!fs::exists(fs::status(path, ec)) || ec) return {};
  if (!fs::remove(path, ec) && ec)
    return std::unexpected(fmt::format("Failed to remove partial WAV file '{}': {}", path.string(), ec.message()));
  return {};
}

std::expected<void, std::string> remove_file_if_exists(const fs::path& path, std::string_view message) {
  std::error_code ec;
  fs::remove(path, ec);
  // An absent file is not an error, so callers can clear paths that may never have been written.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("{} '{}': {}", message, path.string(), ec.message()));
  return {};
}

}  // namespace orvel::recording
