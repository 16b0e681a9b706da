// Writes 16-bit integer PCM as RIFF/WAVE with the canonical 44-byte header.
//
// The file stays a valid WAV while it grows: at least once a second the buffered samples go to
// the file and the header's sizes are brought up to date, so a recording cut off by a crash, a
// kill or a power loss keeps everything up to its last second. With `durable` the data is also
// synced before the header claims it, which is what makes the power-loss case hold.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace orvel::recording {

struct WavFormat {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
};

inline constexpr std::size_t kWavHeaderBytes = 44;

class WavWriter {
 public:
  struct Options {
    std::size_t buffer_bytes = 8192;
    // Header sizes refreshed (and buffered data written out) this often; half a second keeps
    // what a crash loses under a second even when the check lands just after a refresh is due.
    std::chrono::milliseconds refresh_interval{500};
    // fdatasync before each header refresh and at the end; for the recording's own stem.
    bool durable = false;
    // fdatasync at the end only: for a file that is about to be renamed over a recording.
    bool sync_on_finalize = false;
    // Disk space kept allocated past the data, so that what the caller still holds can be written
    // after another program fills the disk; given back at the end. 0: none.
    std::uint64_t reserve_bytes = 0;
  };

  // Creates or truncates the file and writes the header with zero sizes.
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, WavFormat format);
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, WavFormat format,
                                                      Options options);

  // Why a create failed: the errno (0 for a format the header cannot hold) and its text.
  struct CreateError {
    int code = 0;
    std::string message;
  };
  // A file that did not exist: EEXIST when the name is taken (a new recording never overwrites
  // one). A header or a reserve that cannot be written (a full disk) removes the file again, so
  // a failed create leaves nothing behind.
  static std::expected<WavWriter, CreateError> create_new(const std::filesystem::path& path, WavFormat format,
                                                          Options options);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  // A writer released without finalize() finalises itself and ignores any error.
  ~WavWriter();

  // Refused, never wrapped, once the data chunk would outgrow its 32-bit size; the limit falls
  // on a frame boundary, so a refused write never leaves half a frame behind.
  std::expected<void, std::string> write_sample(std::int16_t sample) {
    if (pos_ < buffer_.size() && data_bytes_ + 2 <= max_data_bytes_) [[likely]] {
      buffer_[pos_++] = static_cast<std::uint8_t>(sample);
      buffer_[pos_++] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8);
      data_bytes_ += 2;
      return {};
    }
    return write_sample_slow(sample);
  }
  std::expected<void, std::string> write_samples(std::span<const std::int16_t> samples);
  // The same for `count` samples that `sample(i)` makes, each made straight into the buffer.
  template <class MakeSample>
  std::expected<void, std::string> write_made_samples(std::size_t count, MakeSample&& sample);

  // Writes the buffered samples and the sizes out when the refresh interval has passed; writing
  // checks this by itself, so only a caller that may stop writing for a while (a pause) needs it.
  std::expected<void, std::string> refresh_if_due();

  // Writes the buffered samples and the final sizes, then closes the file. Later writes fail.
  std::expected<void, std::string> finalize();

  // The reserve past the data could not be kept (a full disk): it still takes what it holds, and
  // the caller should end the file before that runs out.
  bool short_of_room() const { return short_of_room_; }

  const WavFormat& format() const { return format_; }
  std::uint64_t samples_written() const { return data_bytes_ / 2; }
  // The largest data chunk this writer accepts (tests lower it through the limit setter).
  std::uint64_t max_data_bytes() const { return max_data_bytes_; }
  void set_max_data_bytes_for_test(std::uint64_t bytes);

 private:
  WavWriter(int fd, WavFormat format, Options options);
  static std::expected<WavWriter, CreateError> open_with_header(const std::filesystem::path& path, WavFormat format,
                                                                Options options, bool only_new);
  std::expected<void, std::string> write_sample_slow(std::int16_t sample);
  // How many of `wanted` samples go straight into the buffer: what fits in it and under the size
  // limit. A sample beyond that goes through write_sample, which makes room or fails.
  std::size_t room_in_buffer(std::size_t wanted) const {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({(buffer_.size() - pos_) / 2, (max_data_bytes_ - data_bytes_) / 2, wanted}));
  }
  std::expected<void, std::string> flush_buffer();
  std::expected<void, std::string> write_sizes(bool complete);
  void keep_reserve();
  void release_reserve();
  void close_fd();

  int fd_ = -1;
  WavFormat format_;
  Options options_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::uint64_t data_bytes_ = 0;  // accepted by write_sample
  std::uint64_t file_bytes_ = 0;  // of those, written to the file
  std::uint64_t max_data_bytes_ = 0;
  std::chrono::steady_clock::time_point last_refresh_;
  bool short_of_room_ = false;
};

template <class MakeSample>
std::expected<void, std::string> WavWriter::write_made_samples(std::size_t count, MakeSample&& sample) {
  std::size_t i = 0;
  while (i < count) {
    const std::size_t room = room_in_buffer(count - i);
    if (room == 0) {
      if (auto written = write_sample(sample(i)); !written) return written;
      ++i;
      continue;
    }
    std::uint8_t* out = buffer_.data() + pos_;
    for (std::size_t k = 0; k < room; ++k) {
      const auto bits = static_cast<std::uint16_t>(sample(i + k));
      out[2 * k] = static_cast<std::uint8_t>(bits);
      out[2 * k + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    pos_ += 2 * room;
    data_bytes_ += 2 * room;
    i += room;
  }
  return {};
}

}  // namespace orvel::recording
