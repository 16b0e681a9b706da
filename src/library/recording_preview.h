// The first 30 seconds of a recording as a small 16-bit PCM WAV file, for the recordings screen
// to play: WAV sources through the shared WAV reader, Ogg Opus through libogg and libopus. Only
// the start of the file is read, whatever its length.
#pragma once

#include "shell/app.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace orvel::library {

inline constexpr std::uint32_t kPreviewSeconds = 30;
inline constexpr std::uint32_t kOpusPreviewRate = 48000;
// The largest clip a preview decodes (its samples' bytes): 30 seconds of what a WAV header may
// claim would otherwise reach gigabytes.
inline constexpr std::uint64_t kMaxPreviewClipBytes = 64 * 1024 * 1024;

inline constexpr std::size_t kPreviewHeaderBytes = 44;
inline constexpr std::string_view kNoAudioText = "The recording holds no audio to play.";

// The 44-byte header and the samples; the error when the sizes do not fit the header's fields.
std::expected<std::string, std::string> build_preview_wav(std::span<const std::int16_t> samples,
                                                          std::uint32_t sample_rate, std::uint16_t channels);

std::expected<std::string, std::string> decode_wav_preview(const std::filesystem::path& path);
std::expected<std::string, std::string> decode_opus_preview(const std::filesystem::path& path);
// By the extension after the name's last "." (a leading "." does not count), exact case. A file
// without a sample fails with kNoAudioText.
std::expected<std::string, std::string> decode_preview_clip(const std::filesystem::path& path);

// The command: {data: the preview WAV in base64, mimeType: "audio/wav"}.
std::expected<shell::Json, std::string> preview_recording(shell::App& app, std::string_view filename);

}  // namespace orvel::library
