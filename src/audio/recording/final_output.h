// The final file of a recording and the small file operations around it: where the temporary
// and final outputs live, the normalised WAV that takes the recording's place through a backup,
// and the removal of partial files.
#pragma once

#include "audio/recording/sample_rounding.h"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvel::recording {

enum class OutputFormat { Wav, Opus };

inline constexpr std::string_view kBalancedSuffix = ".processing.balanced.tmp.wav";
inline constexpr std::string_view kTempWavSuffix = ".processing.tmp.wav";
inline constexpr std::string_view kTempOpusSuffix = ".processing.tmp.opus";
inline constexpr std::string_view kBackupExtension = "wav.processing.backup";
// The name the WAV swap gives the recording's stem + ".wav" while it swaps.
inline constexpr std::string_view kBackupSuffix = ".wav.processing.backup";

// What post-processing writes beside a recording and removes or renames when done.
inline constexpr std::array<std::string_view, 4> kProcessingTemporarySuffixes = {kBalancedSuffix, kTempWavSuffix,
                                                                                 kTempOpusSuffix, kBackupSuffix};

// The recording stem of such a file's name; none for any other name.
std::optional<std::string_view> processing_temporary_stem(std::string_view filename);

// A file post-processing writes beside a recording and removes or renames when done: never a
// recording of its own, whether or not a run is going on.
inline bool is_processing_temporary(std::string_view filename) {
  return processing_temporary_stem(filename).has_value();
}

std::filesystem::path processing_temp_path(const std::filesystem::path& folder, std::string_view stem,
                                           OutputFormat format);
std::filesystem::path final_output_path(const std::filesystem::path& folder, std::string_view stem, OutputFormat format,
                                        const std::filesystem::path& recording_wav);
std::filesystem::path balanced_intermediate_path(const std::filesystem::path& folder, std::string_view stem);

// sample × gain in double precision, rounded half away from zero and clipped; NaN gives 0.
inline std::int16_t scale_sample(std::int16_t sample, float gain) {
  return round_to_sample(static_cast<double>(sample) * static_cast<double>(gain));
}

// scale_sample over a run; `out` holds as many as `samples`.
inline void scale_samples(std::span<const std::int16_t> samples, float gain, std::int16_t* out) {
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = scale_sample(samples[i], gain);
}

std::expected<void, std::string> write_normalized_wav(const std::filesystem::path& mono_source,
                                                      const std::filesystem::path& temp_wav, float gain);

// Swaps the normalised WAV in for the recording, keeping the recording under the backup name
// until the swap has worked. Success may carry a warning (the backup could not be removed).
std::expected<std::optional<std::string>, std::string> replace_wav_with_normalized(
    const std::filesystem::path& temp_wav, const std::filesystem::path& recording_wav);

// Removes the file when it exists; a file whose metadata cannot be read counts as absent.
std::expected<void, std::string> remove_partial_wav(const std::filesystem::path& path);
// Removes the file; one that does not exist counts as removed. Errors: "{message} '{path}': {os}".
std::expected<void, std::string> remove_file_if_exists(const std::filesystem::path& path, std::string_view message);

}  // namespace orvel::recording
