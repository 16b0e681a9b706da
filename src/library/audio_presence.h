// Whether a file is known to hold no audio at all: what an interrupted start or a stop before any
// sound can leave (a WAV of its header alone, an Ogg Opus stream that decodes to no sample past its
// pre-skip), and an empty file. Such a file is no recording to list or play.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <span>

namespace orvel::library {

// A file past this size is taken to hold audio without being read: a header-only WAV is 44
// bytes, a header-only Ogg Opus file a few hundred.
inline constexpr std::uint64_t kMostBytesWithoutAudio = 1024;

// `bytes` is the whole file. Only a file understood to the end counts as empty; one that is not
// (any other format, a damaged one) is taken to hold audio, so nothing with sound is hidden.
bool holds_no_audio(std::span<const std::uint8_t> bytes);

// The same for a file (`path` relative to `dir_fd`); a file larger than kMostBytesWithoutAudio,
// or one that cannot be read, holds audio as far as this answer goes.
bool file_holds_no_audio(const char* path, int dir_fd = AT_FDCWD);

}  // namespace orvel::library
