/*
 * Builds the two Opus header packets by hand and streams Ogg pages to a file through State, which
 * owns the libogg stream, the descriptor and a fixed byte buffer. Each write call hands one packet
 * to libogg with a rising packet number, then copies out whatever pages libogg releases. The
 * buffer goes to the file whenever it fills. Headers must come before audio, because the first
 * packet fed is flagged as the beginning of the stream, and finish must come last.
 */
#include "audio/recording/ogg_opus_writer.h"

#include "core/error_text.h"

#include <fcntl.h>
#include <ogg/ogg.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace orvel::recording {
namespace {


// Appends the low `bytes` bytes of value, least significant first; for example 48000 with 4 bytes
// appends 0x80 0xBB 0x00 0x00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// The fields are 8 + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes. pre_skip is the count of 48 kHz samples a
// player drops at the start.
std::vector<std::uint8_t> opus_head_packet(std::uint16_t pre_skip) {
  std::vector<std::uint8_t> out{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd'};
  out.push_back(1);  // version
  out.push_back(1);  // channels
  put_le(out, pre_skip, 2);
  put_le(out, 48000, 4);
  put_le(out, 0, 2);  // output gain
  out.push_back(0);   // channel mapping family
  return out;
}

// The size is 8 magic bytes, a 4-byte length, the vendor bytes, and 4 bytes for the zero comment
// count.
std::vector<std::uint8_t> opus_tags_packet() {
  std::vector<std::uint8_t> out{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(out, kOpusVendor.size(), 4);
  out.insert(out.end(), kOpusVendor.begin(), kOpusVendor.end());
  put_le(out, 0, 4);  // no user comments
  return out;
}

// A short result asks only for the bytes still missing; a call that returns no bytes is simply
// made again.
std::uint32_t random_stream_serial() {
  std::uint32_t serial = 0;
  auto* at = reinterpret_cast<char*>(&serial);
  std::size_t got = 0;
  while (got < sizeof serial) {
    const ssize_t n = ::getrandom(at + got, sizeof serial - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return serial;
}

struct OggOpusWriter::State {
  int fd = -1;
  ogg_stream_state stream{};
  std::int64_t packet_number = 0;
  std::vector<std::uint8_t> buffer;
  std::size_t used = 0;

  ~State() {
    ogg_stream_clear(&stream);
    if (fd >= 0) ::close(fd);
  }

  // Writes buffer[0, used), retrying after short writes and EINTR. On an error the unwritten tail
  // moves to the front: if 3000 of 8192 bytes went out, 5192 remain and used becomes 5192.
  std::expected<void, std::string> flush() {
    std::size_t done = 0;
    while (done < used) {
      const ssize_t n = ::write(fd, buffer.data() + done, used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::memmove(buffer.data(), buffer.data() + done, used - done);
        used -= done;
        return std::unexpected(core::errno_message(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    used = 0;
    return {};
  }

  // Copies in pieces no larger than the free space and flushes only when the buffer is exactly
  // full, so the tail stays buffered until a later put or finish.
  std::expected<void, std::string> put(const unsigned char* data, long size) {
    for (long i = 0; i < size;) {
      if (used == buffer.size()) {
        if (auto flushed = flush(); !flushed) return flushed;
      }
      const std::size_t take = std::min(buffer.size() - used, static_cast<std::size_t>(size - i));
      std::memcpy(buffer.data() + used, data + i, take);
      used += take;
      i += static_cast<long>(take);
    }
    return {};
  }

  std::expected<void, std::string> put(const ogg_page& page) {
    if (auto header = put(page.header, page.header_len); !header) return header;
    return put(page.body, page.body_len);
  }

  void packet_in(std::span<const std::uint8_t> data, std::int64_t granule, bool last) {
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(data.data());  // libogg copies, never writes
    packet.bytes = static_cast<long>(data.size());
    packet.b_o_s = packet_number == 0 ? 1 : 0;
    packet.e_o_s = last ? 1 : 0;
    packet.granulepos = granule;
    packet.packetno = packet_number++;
    ogg_stream_packetin(&stream, &packet);
  }
};

OggOpusWriter::OggOpusWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
OggOpusWriter::OggOpusWriter(OggOpusWriter&&) noexcept = default;
OggOpusWriter& OggOpusWriter::operator=(OggOpusWriter&&) noexcept = default;
OggOpusWriter::~OggOpusWriter() = default;

// The stream is set up before the file is opened, so a failure there creates no file. The buffer
// is at least one byte, so put's copy loop always makes progress.
std::expected<OggOpusWriter, std::string> OggOpusWriter::create(const std::filesystem::path& path,
                                                                std::uint32_t serial, std::size_t buffer_bytes) {
  auto state = std::make_unique<State>();
  if (ogg_stream_init(&state->stream, static_cast<int>(serial)) != 0)
    return std::unexpected(std::string("Failed to initialise the Ogg stream"));
  state->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (state->fd < 0) return std::unexpected(core::errno_message(errno));
  state->buffer.resize(std::max<std::size_t>(buffer_bytes, 1));
  return OggOpusWriter(std::move(state));
}

// ogg_stream_flush forces out every pending packet as pages, so each header packet ends its own
// page and no audio shares it.
std::expected<void, std::string> OggOpusWriter::write_header_packet(std::span<const std::uint8_t> packet) {
  state_->packet_in(packet, 0, false);
  ogg_page page;
  while (ogg_stream_flush(&state_->stream, &page) != 0) {
    if (auto written = state_->put(page); !written) return written;
  }
  return {};
}

std::expected<void, std::string> OggOpusWriter::write_audio_packet(std::span<const std::uint8_t> packet,
                                                                   std::int64_t granule, bool last) {
  state_->packet_in(packet, granule, last);
  // With a fill limit no page reaches, a page goes out only when its 255 lacing values are used
  // up, or at the end of the stream.
  ogg_page page;
  while (ogg_stream_pageout_fill(&state_->stream, &page, INT_MAX) != 0) {
    if (auto written = state_->put(page); !written) return written;
  }
  return {};
}

std::expected<void, std::string> OggOpusWriter::finish() {
  auto flushed = state_->flush();
  // On disk before it is renamed into place, so a power loss never leaves an empty final file.
  if (flushed && ::fdatasync(state_->fd) != 0) flushed = std::unexpected(core::errno_message(errno));
  // The descriptor is swapped for −1, so the destructor cannot close it again. A close error is
  // reported only when flushing and syncing succeeded.
  const int fd = std::exchange(state_->fd, -1);
  if (fd >= 0 && ::close(fd) != 0 && flushed) return std::unexpected(core::errno_message(errno));
  return flushed;
}

}  // namespace orvel::recording
