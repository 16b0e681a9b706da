/*
 * Parses a RIFF/WAVE header chunk by chunk, then serves the data chunk through a fixed buffer.
 * open reads the header, which leaves the descriptor at the first sample, and only then builds the
 * reader with an empty buffer. The inline read_sample takes two bytes while they remain and
 * otherwise calls read_sample_slow to refill. read_samples and read_bytes use the same pos_/end_
 * window and the same data_left_ count, so a caller can mix them. A file that ends before the
 * declared data size is reported as an error.
 */
#include "audio/recording/wav_reader.h"

#include "core/error_text.h"
#include "platform/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <utility>

namespace orvel::recording {
namespace {

// Little-endian decode, as RIFF stores it: the bytes 0x34 0x12 give 0x1234 on any host.
std::uint16_t get_u16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }

std::uint32_t get_u32(const std::uint8_t* at) {
  return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) |
         (std::uint32_t{at[3]} << 24);
}

// Reads exactly `size` bytes; a short file is the header's fault, not the caller's.
std::expected<void, std::string> read_exact(int fd, std::uint8_t* data, std::size_t size) {
  // One read may return fewer bytes than asked, so it loops; EINTR retries without moving the
  // pointer.
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::errno_message(errno));
    if (n == 0) return std::unexpected(std::string("WAV file ended inside its header"));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// lseek succeeds even past the end of the file, so a chunk size larger than the file shows up at
// the next read_exact, not here.
std::expected<void, std::string> skip(int fd, std::uint64_t bytes) {
  if (bytes == 0) return {};
  if (::lseek(fd, static_cast<off_t>(bytes), SEEK_CUR) < 0) return std::unexpected(core::errno_message(errno));
  return {};
}

// data_bytes is the data chunk's declared size; nothing checks it against the file's real length.
struct Header {
  WavFormat format;
  WavEncoding encoding;
  std::uint64_t data_bytes;
};

// Walks the chunks up to "data", leaving the file positioned at the first sample.
std::expected<Header, std::string> read_header(int fd, bool any_encoding) {
  // "RIFF", a four-byte size that is never read, then "WAVE".
  std::array<std::uint8_t, 12> riff{};
  if (auto r = read_exact(fd, riff.data(), riff.size()); !r) return std::unexpected(r.error());
  if (std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("Not a RIFF/WAVE file"));

  std::optional<WavFormat> format;
  WavEncoding encoding;
  for (;;) {
    std::array<std::uint8_t, 8> chunk{};
    if (auto r = read_exact(fd, chunk.data(), chunk.size()); !r) {
      // Running out of chunks after a fmt chunk is reported as a missing data chunk; any read
      // error in that case takes the same text.
      return std::unexpected(format ? std::string("WAV file has no data chunk") : r.error());
    }
    const std::uint32_t size = get_u32(chunk.data() + 4);
    // Chunks are padded to an even length: a size of 7 occupies 8 bytes.
    const std::uint64_t padded = std::uint64_t{size} + (size & 1);
    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
      if (size < 16) return std::unexpected(fmt::format("WAV fmt chunk is too short ({} bytes)", size));
      std::array<std::uint8_t, 40> fmt{};
      // At most 40 bytes of fmt are kept and the rest is skipped at the end of this branch. A size
      // of 41 gives take 40 and padded 42, so 2 bytes are skipped; a size of 16 skips nothing.
      const std::size_t take = std::min<std::size_t>(size, fmt.size());
      if (auto r = read_exact(fd, fmt.data(), take); !r) return std::unexpected(r.error());
      std::uint16_t tag = get_u16(fmt.data());
      // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its subformat.
      if (tag == 0xFFFE && take >= 26) tag = get_u16(fmt.data() + 24);
      // Tag 1 is integer PCM. any_encoding lets other tags and sample sizes through, but the
      // checks for zero channels and a zero rate still apply.
      if (tag != 1 && !any_encoding) return std::unexpected(fmt::format("Unsupported WAV format tag {}: only integer PCM is read", tag));
      const std::uint16_t channels = get_u16(fmt.data() + 2);
      const std::uint16_t bits = get_u16(fmt.data() + 14);
      if (channels == 0) return std::unexpected(std::string("WAV file declares 0 channels"));
      if (bits != 16 && !any_encoding)
        return std::unexpected(fmt::format("Unsupported WAV sample size of {} bits: only 16-bit samples are read", bits));
      const std::uint32_t sample_rate = get_u32(fmt.data() + 4);
      if (sample_rate == 0) return std::unexpected(std::string("WAV file declares a sample rate of 0"));
      format = WavFormat{channels, sample_rate};
      encoding = WavEncoding{tag, bits};
      if (auto r = skip(fd, padded - take); !r) return std::unexpected(r.error());
    } else if (std::memcmp(chunk.data(), "data", 4) == 0) {
      if (!format) return std::unexpected(std::string("WAV file has no fmt chunk before its data"));
      // The descriptor now sits on the first data byte. The size is the 32-bit field, so no data
      // chunk exceeds 4 GiB.
      return Header{*format, encoding, size};
    } else if (auto r = skip(fd, padded); !r) {
      return std::unexpected(r.error());
    }
  }
}

}  // namespace

std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path, std::size_t buffer_bytes) {
  return open(path, buffer_bytes, false);
}

std::expected<WavReader, std::string> WavReader::open_any_encoding(const std::filesystem::path& path,
                                                                   std::size_t buffer_bytes) {
  return open(path, buffer_bytes, true);
}

// With any_encoding the file goes through open_regular_file; a plain open is used otherwise.
std::expected<WavReader, std::string> WavReader::open(const std::filesystem::path& path, std::size_t buffer_bytes,
                                                      bool any_encoding) {
  platform::FileDescriptor file;
  if (any_encoding) {
    auto opened = platform::open_regular_file(path.c_str());
    if (!opened) return std::unexpected(opened.error().message());
    file = std::move(opened->file);
  } else {
    file = platform::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::unexpected(core::errno_message(errno));
  }
  // The header read has already consumed the file up to the data. The new reader starts with pos_
  // == end_ == 0, so its first read refills.
  auto header = read_header(file.get(), any_encoding);
  if (!header) return std::unexpected(header.error());
  return WavReader(std::move(file), header->format, header->encoding, header->data_bytes, buffer_bytes);
}

WavReader::WavReader(platform::FileDescriptor file, WavFormat format, WavEncoding encoding, std::uint64_t data_bytes,
                     std::size_t buffer_bytes)
    : file_(std::move(file)),
      format_(format),
      encoding_(encoding),
      data_bytes_(data_bytes),
      data_left_(data_bytes),
      buffer_(std::max<std::size_t>(buffer_bytes, 2)) {}

// The source is left with an empty buffer window (pos_ and end_ at 0).
WavReader::WavReader(WavReader&& other) noexcept
    : file_(std::move(other.file_)),
      format_(other.format_),
      encoding_(other.encoding_),
      data_bytes_(other.data_bytes_),
      data_left_(other.data_left_),
      buffer_(std::move(other.buffer_)),
      pos_(std::exchange(other.pos_, 0)),
      end_(std::exchange(other.end_, 0)) {}

WavReader& WavReader::operator=(WavReader&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    format_ = other.format_;
    encoding_ = other.encoding_;
    data_bytes_ = other.data_bytes_;
    data_left_ = other.data_left_;
    buffer_ = std::move(other.buffer_);
    pos_ = std::exchange(other.pos_, 0);
    end_ = std::exchange(other.end_, 0);
  }
  return *this;
}

// Callers reach this only with at most one byte left. Example: with an 8192-byte buffer, pos_ 8191
// and end_ 8192, that byte moves to index 0 and up to 8191 more are read behind it.
std::expected<std::optional<std::int16_t>, std::string> WavReader::read_sample_slow() {
  // Zero or one byte is left in the buffer; keep it and refill behind it.
  const std::size_t left = end_ - pos_;
  if (left > 0) buffer_[0] = buffer_[pos_];
  pos_ = 0;
  end_ = left;
  // Reads until a full sample is buffered or the data chunk is used up; want never reaches past
  // data_left_.
  while (end_ < 2 && data_left_ > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, data_left_));
    const ssize_t n = ::read(file_.get(), buffer_.data() + end_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(core::errno_message(errno));
    if (n == 0) return std::unexpected(std::string("WAV file ended before the end of its data chunk"));
    end_ += static_cast<std::size_t>(n);
    data_left_ -= static_cast<std::uint64_t>(n);
  }
  // Nothing buffered and nothing left is the normal end of the data.
  if (end_ == 0) return std::optional<std::int16_t>{};
  // An odd data size, such as 5 bytes, leaves one unpaired byte at the end.
  if (end_ < 2) return std::unexpected(std::string("WAV data chunk ended mid-sample"));
  // At least two bytes are now buffered, so read_sample takes its fast path.
  return read_sample();
}

std::expected<std::size_t, std::string> WavReader::read_samples(std::span<std::int16_t> out,
                                                                std::size_t* read_before_error) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Whole samples straight from the buffer, then one sample through the refill path.
    const std::size_t ready = std::min((end_ - pos_) / 2, out.size() - done);
    if constexpr (std::endian::native == std::endian::little) {
      // A little-endian host already stores int16 in the file's order; memcpy also avoids
      // alignment needs on the byte buffer.
      std::memcpy(out.data() + done, buffer_.data() + pos_, 2 * ready);  // the file's byte order
      pos_ += 2 * ready;
    } else {
      for (std::size_t i = 0; i < ready; ++i, pos_ += 2)
        out[done + i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(buffer_[pos_] | (buffer_[pos_ + 1] << 8)));
    }
    done += ready;
    if (done == out.size()) break;
    // The buffer holds fewer than two bytes here; this call refills it and hands back one sample,
    // and the loop then copies again from the refilled buffer.
    auto sample = read_sample_slow();
    if (!sample) {
      if (read_before_error) *read_before_error = done;
      return std::unexpected(sample.error());
    }
    // The data ended, so the count returned is short.
    if (!*sample) break;
    out[done++] = **sample;
  }
  return done;
}

// Bytes are copied as they are, with no sample pairing, so any data size works. A refill happens
// only once the buffer is empty.
std::expected<std::size_t, std::string> WavReader::read_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == end_) {
      if (data_left_ == 0) break;
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), data_left_));
      const ssize_t n = ::read(file_.get(), buffer_.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(core::errno_message(errno));
      // The file is shorter than its header's data size.
      if (n == 0) return std::unexpected(std::string("WAV file ended before the end of its data chunk"));
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      data_left_ -= static_cast<std::uint64_t>(n);
    }
    const std::size_t take = std::min(end_ - pos_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

}  // namespace orvel::recording
