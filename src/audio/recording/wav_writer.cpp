#include "audio/recording/wav_writer.h"

#include "core/error_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <utility>

namespace orvel::recording {
namespace {


void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::array<std::uint8_t, kWavHeaderBytes> header_bytes(const WavFormat& format, std::uint32_t data_bytes) {
  const std::uint16_t block_align = static_cast<std::uint16_t>(format.channels * 2);
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);  // integer PCM
  put_u16(h.data() + 22, format.channels);
  put_u32(h.data() + 24, format.sample_rate);
  put_u32(h.data() + 28, format.sample_rate * block_align);
  put_u16(h.data() + 32, block_align);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

// The largest data chunk whose RIFF size (36 + data) still fits 32 bits, in whole frames.
std::uint64_t data_limit(const WavFormat& format) {
  const std::uint64_t block_align = std::uint64_t{format.channels} * 2;
  const std::uint64_t room = std::numeric_limits<std::uint32_t>::max() - 36;
  return room / block_align * block_align;
}

// The errno of the write that failed.
std::expected<void, int> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, WavFormat format) {
  return create(path, format, Options{});
}

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, WavFormat format,
                                                        Options options) {
  auto writer = open_with_header(path, format, options, false);
  if (!writer) return std::unexpected(std::move(writer.error().message));
  return std::move(*writer);
}

std::expected<WavWriter, WavWriter::CreateError> WavWriter::create_new(const std::filesystem::path& path,
                                                                       WavFormat format, Options options) {
  return open_with_header(path, format, options, true);
}

std::expected<WavWriter, WavWriter::CreateError> WavWriter::open_with_header(const std::filesystem::path& path,
                                                                             WavFormat format, Options options,
                                                                             bool only_new) {
  if (format.channels == 0) return std::unexpected(CreateError{0, "WAV channel count must be at least 1"});
  if (std::uint64_t{format.sample_rate} * format.channels * 2 > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(CreateError{0, "WAV byte rate does not fit its 32-bit header field"});
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (only_new ? O_EXCL : O_TRUNC), 0644);
  if (fd < 0) return std::unexpected(CreateError{errno, core::errno_message(errno)});
  const auto header = header_bytes(format, 0);
  if (auto written = write_all(fd, header.data(), header.size()); !written) {
    ::close(fd);
    // The file is this call's own: nothing of anyone else's is lost.
    if (only_new) ::unlink(path.c_str());
    return std::unexpected(CreateError{written.error(), core::errno_message(written.error())});
  }
  WavWriter writer(fd, format, options);
  writer.keep_reserve();
  if (writer.short_of_room()) {
    ::close(std::exchange(writer.fd_, -1));
    if (only_new) ::unlink(path.c_str());
    return std::unexpected(CreateError{ENOSPC, core::errno_message(ENOSPC)});
  }
  return writer;
}

WavWriter::WavWriter(int fd, WavFormat format, Options options)
    : fd_(fd),
      format_(format),
      options_(options),
      buffer_(std::max<std::size_t>(options.buffer_bytes, 2) & ~std::size_t{1}),
      max_data_bytes_(data_limit(format)),
      last_refresh_(std::chrono::steady_clock::now()) {}

WavWriter::WavWriter(WavWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      format_(other.format_),
      options_(other.options_),
      buffer_(std::move(other.buffer_)),
      pos_(std::exchange(other.pos_, 0)),
      data_bytes_(other.data_bytes_),
      file_bytes_(other.file_bytes_),
      max_data_bytes_(other.max_data_bytes_),
      last_refresh_(other.last_refresh_),
      short_of_room_(other.short_of_room_) {}

WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)finalize();
    fd_ = std::exchange(other.fd_, -1);
    format_ = other.format_;
    options_ = other.options_;
    buffer_ = std::move(other.buffer_);
    pos_ = std::exchange(other.pos_, 0);
    data_bytes_ = other.data_bytes_;
    file_bytes_ = other.file_bytes_;
    max_data_bytes_ = other.max_data_bytes_;
    last_refresh_ = other.last_refresh_;
    short_of_room_ = other.short_of_room_;
  }
  return *this;
}

WavWriter::~WavWriter() {
  if (fd_ >= 0) (void)finalize();
}

void WavWriter::set_max_data_bytes_for_test(std::uint64_t bytes) {
  const std::uint64_t block_align = std::uint64_t{format_.channels} * 2;
  max_data_bytes_ = std::min(data_limit(format_), bytes / block_align * block_align);
}

std::expected<void, std::string> WavWriter::write_sample_slow(std::int16_t sample) {
  if (fd_ < 0) return std::unexpected(std::string("WAV writer is already finalized"));
  if (data_bytes_ + 2 > max_data_bytes_)
    return std::unexpected(fmt::format("WAV data would exceed the format's limit of {} bytes", max_data_bytes_));
  // The buffer is full: write it out with a header that claims it. A burst of audio (a recording's
  // silent start) fills the buffer again before the next refresh, and a crash then must not lose
  // what the earlier write put on disk.
  if (auto flushed = refresh_if_due(); !flushed) return flushed;
  if (pos_ == buffer_.size()) {
    if (auto flushed = write_sizes(false); !flushed) return flushed;
  }
  return write_sample(sample);
}

std::expected<void, std::string> WavWriter::write_samples(std::span<const std::int16_t> samples) {
  while (!samples.empty()) {
    // What fits goes in at once when the samples already lie in the file's byte order.
    const std::size_t room = room_in_buffer(samples.size());
    if (room == 0 || std::endian::native != std::endian::little) {
      if (auto written = write_sample(samples.front()); !written) return written;
      samples = samples.subspan(1);
      continue;
    }
    std::memcpy(buffer_.data() + pos_, samples.data(), 2 * room);
    pos_ += 2 * room;
    data_bytes_ += 2 * room;
    samples = samples.subspan(room);
  }
  return {};
}

std::expected<void, std::string> WavWriter::flush_buffer() {
  std::size_t done = 0;
  while (done < pos_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, pos_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      // Keep what did not reach the file, so the header only ever counts bytes on disk.
      std::memmove(buffer_.data(), buffer_.data() + done, pos_ - done);
      pos_ -= done;
      file_bytes_ += done;
      return std::unexpected(core::errno_message(code));
    }
    done += static_cast<std::size_t>(n);
  }
  file_bytes_ += pos_;
  pos_ = 0;
  return {};
}

std::expected<void, std::string> WavWriter::write_sizes(bool complete) {
  // Data first (synced when durable), then the header that claims it: a header never counts
  // bytes that a crash could lose.
  auto flushed = flush_buffer();
  if (flushed) keep_reserve();
  if (flushed && options_.durable && ::fdatasync(fd_) != 0) flushed = std::unexpected(core::errno_message(errno));
  // While the file grows, or after a failed write, the header counts the whole frames already in
  // the file; only the final header of a complete file counts exactly what the caller wrote.
  const std::uint64_t block_align = std::uint64_t{format_.channels} * 2;
  const bool exact = complete && flushed && file_bytes_ == data_bytes_;
  const std::uint64_t counted = exact ? file_bytes_ : file_bytes_ / block_align * block_align;
  const auto header = header_bytes(format_, static_cast<std::uint32_t>(counted));
  for (;;) {
    const ssize_t n = ::pwrite(fd_, header.data(), header.size(), 0);
    if (n == static_cast<ssize_t>(header.size())) break;
    if (n < 0 && errno == EINTR) continue;
    return std::unexpected(n < 0 ? core::errno_message(errno) : std::string("short write of the WAV header"));
  }
  last_refresh_ = std::chrono::steady_clock::now();
  return flushed;
}

void WavWriter::keep_reserve() {
  if (options_.reserve_bytes == 0 || short_of_room_) return;
  const auto end = static_cast<off_t>(kWavHeaderBytes + file_bytes_);
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(options_.reserve_bytes)) == 0) return;
  if (errno == ENOSPC || errno == EDQUOT) {
    short_of_room_ = true;
  } else if (errno != EINTR) {
    options_.reserve_bytes = 0;  // a file system without it: the file grows as it is written
  }
}

void WavWriter::release_reserve() {
  if (options_.reserve_bytes == 0) return;
  // Some file systems free blocks past the end only on a punch, others only on a truncation.
  const auto end = static_cast<off_t>(kWavHeaderBytes + file_bytes_);
  (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(options_.reserve_bytes));
  (void)::ftruncate(fd_, end);
}

std::expected<void, std::string> WavWriter::refresh_if_due() {
  if (fd_ < 0) return std::unexpected(std::string("WAV writer is already finalized"));
  if (std::chrono::steady_clock::now() - last_refresh_ < options_.refresh_interval) return {};
  return write_sizes(false);
}

std::expected<void, std::string> WavWriter::finalize() {
  if (fd_ < 0) return std::unexpected(std::string("WAV writer is already finalized"));
  auto result = write_sizes(true);
  release_reserve();
  if (result && (options_.durable || options_.sync_on_finalize) && ::fdatasync(fd_) != 0)
    result = std::unexpected(core::errno_message(errno));
  if (::close(std::exchange(fd_, -1)) != 0 && result) result = std::unexpected(core::errno_message(errno));
  return result;
}

}  // namespace orvel::recording
