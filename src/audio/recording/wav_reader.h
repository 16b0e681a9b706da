// Reads 16-bit integer PCM from a RIFF/WAVE file, one sample at a time, through a fixed buffer.
// The data chunk's size in the header decides where the samples end; a file cut short inside
// that size is an error, never silently shorter audio.
#pragma once

#include "audio/recording/wav_writer.h"
#include "platform/regular_file.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvel::recording {

// File buffers of the passes over a finished recording: a few hundred system calls per pass
// over an hour-long file, not tens of thousands.
inline constexpr std::size_t kPassBufferBytes = 256 * 1024;

// How the samples are stored: the format tag (1 integer PCM, 3 float; the subformat of an
// extensible header) and the bits of one sample.
struct WavEncoding {
  std::uint16_t format_tag = 1;
  std::uint16_t bits_per_sample = 16;
};

class WavReader {
 public:
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path,
                                                    std::size_t buffer_bytes = 8192);
  // Also opens samples of any other encoding, for readers that check it themselves and take the
  // data through read_bytes. Such readers serve files named from outside the program, so only a
  // regular file is read: a symbolic link in its place is refused rather than followed, and a
  // named pipe is refused without waiting for a writer.
  static std::expected<WavReader, std::string> open_any_encoding(const std::filesystem::path& path,
                                                                 std::size_t buffer_bytes = 8192);

  WavReader(WavReader&& other) noexcept;
  WavReader& operator=(WavReader&& other) noexcept;
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;
  ~WavReader() = default;

  const WavFormat& format() const { return format_; }
  std::uint16_t channels() const { return format_.channels; }
  std::uint32_t sample_rate() const { return format_.sample_rate; }
  const WavEncoding& encoding() const { return encoding_; }
  // Bytes that the data chunk holds.
  std::uint64_t data_bytes() const { return data_bytes_; }
  // Samples (not frames) that the data chunk holds.
  std::uint64_t total_samples() const { return data_bytes_ / 2; }

  // The next sample, std::nullopt at the end of the data, or an error.
  std::expected<std::optional<std::int16_t>, std::string> read_sample() {
    if (pos_ + 2 <= end_) [[likely]] {
      const auto lo = buffer_[pos_];
      const auto hi = buffer_[pos_ + 1];
      pos_ += 2;
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return read_sample_slow();
  }

  // Up to out.size() samples, fewer only at the end of the data; the same checks as read_sample.
  // On an error, `read_before_error` (when given) says how many samples were read first.
  std::expected<std::size_t, std::string> read_samples(std::span<std::int16_t> out,
                                                       std::size_t* read_before_error = nullptr);

  // Up to out.size() bytes of the data chunk, fewer only at its end.
  std::expected<std::size_t, std::string> read_bytes(std::span<std::uint8_t> out);

 private:
  WavReader(platform::FileDescriptor file, WavFormat format, WavEncoding encoding, std::uint64_t data_bytes,
            std::size_t buffer_bytes);
  static std::expected<WavReader, std::string> open(const std::filesystem::path& path, std::size_t buffer_bytes,
                                                    bool any_encoding);
  std::expected<std::optional<std::int16_t>, std::string> read_sample_slow();

  platform::FileDescriptor file_;
  WavFormat format_;
  WavEncoding encoding_;
  std::uint64_t data_bytes_ = 0;
  std::uint64_t data_left_ = 0;  // not yet read from the file
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace orvel::recording
