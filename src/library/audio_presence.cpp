#include "library/audio_presence.h"

#include "platform/regular_file.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace orvel::library {
namespace {

std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view text, std::size_t at = 0) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// RIFF/WAVE with no byte after its data chunk's header, or no data chunk at all. Bytes after a
// header that claims none count: a crash can leave samples that the header does not claim yet.
bool wav_without_samples(std::span<const std::uint8_t> bytes) {
  if (!starts_with(bytes, "RIFF") || !starts_with(bytes, "WAVE", 8)) return false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint64_t size = u32_at(bytes, at + 4);
    if (starts_with(bytes, "data", at)) return at + 8 == bytes.size();
    at += 8 + size + (size & 1);
  }
  return true;
}

std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint64_t{u32_at(bytes, at)} | std::uint64_t{u32_at(bytes, at + 4)} << 32;
}

// One Ogg Opus stream, read to the end of the file: its identification and comment headers, and
// audio packets that decode to no sample past the pre-skip (the final granule position), or none.
bool opus_without_samples(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kPageHeader = 27;
  constexpr std::uint64_t kNoPacketEnds = ~std::uint64_t{0};
  std::size_t packets = 0;
  bool in_packet = false;
  std::uint64_t pre_skip = 0;
  std::uint64_t last_granule = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (at + kPageHeader > bytes.size() || !starts_with(bytes, "OggS", at)) return false;
    if (at > 0 && u32_at(bytes, at + 14) != u32_at(bytes, 14)) return false;  // a second stream
    const std::uint64_t granule = u64_at(bytes, at + 6);
    const std::size_t segments = bytes[at + 26];
    const std::size_t table = at + kPageHeader;
    if (table + segments > bytes.size()) return false;
    std::size_t body = table + segments;
    for (std::size_t i = 0; i < segments; ++i) {
      const std::size_t lacing = bytes[table + i];
      if (body + lacing > bytes.size()) return false;
      // A packet's first bytes say what it is.
      if (!in_packet && packets == 0) {
        if (lacing < 19 || !starts_with(bytes, "OpusHead", body)) return false;
        pre_skip = std::uint64_t{bytes[body + 10]} | std::uint64_t{bytes[body + 11]} << 8;
      }
      if (!in_packet && packets == 1 && !starts_with(bytes.subspan(0, body + lacing), "OpusTags", body)) return false;
      body += lacing;
      in_packet = lacing == 255;
      if (!in_packet) ++packets;
    }
    if (packets > 2 && granule != kNoPacketEnds) last_granule = granule;
    at = body;
  }
  return packets >= 2 && !in_packet && last_granule <= pre_skip;
}

}  // namespace

bool holds_no_audio(std::span<const std::uint8_t> bytes) {
  return bytes.empty() || wav_without_samples(bytes) || opus_without_samples(bytes);
}

bool file_holds_no_audio(const char* path, int dir_fd) {
  auto opened = platform::open_regular_file(path, dir_fd);
  if (!opened || opened->size > kMostBytesWithoutAudio) return false;
  std::array<std::uint8_t, kMostBytesWithoutAudio + 1> bytes;
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(opened->file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == bytes.size()) return false;  // grew meanwhile
  }
  return holds_no_audio(std::span(bytes).first(got));
}

}  // namespace orvel::library
