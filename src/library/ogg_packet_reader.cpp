/*
 * Pulls Ogg pages out of the file through libogg's sync layer, buffer_bytes at a time, and feeds
 * each page to a stream state keyed by its serial number. Every packet those pages complete is
 * queued in file order. next hands them out one at a time and reads more only when the queue is
 * empty. The state lives behind a pointer, so moving a reader leaves its libogg structures where
 * they are.
 */
#include "library/ogg_packet_reader.h"

#include "core/error_text.h"
#include "platform/regular_file.h"

#include <ogg/ogg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvel::library {

struct OggPacketReader::State {
  platform::FileDescriptor file;
  std::size_t buffer_bytes = 8192;
  ogg_sync_state sync{};
  std::map<std::uint32_t, ogg_stream_state> streams;
  std::deque<OggPacket> ready;  // packets of the pages read so far, in file order
  bool at_end = false;

  // The libogg states own heap buffers that only these clear calls release.
  ~State() {
    for (auto& [serial, stream] : streams) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
  }

  void take_page(ogg_page& page) {
    const auto serial = static_cast<std::uint32_t>(ogg_page_serialno(&page));
    auto [it, added] = streams.try_emplace(serial);
    if (added) ogg_stream_init(&it->second, static_cast<int>(serial));
    // When the stream refuses a page, that page and its packets are dropped.
    if (ogg_stream_pagein(&it->second, &page) != 0) return;
    ogg_packet packet;
    for (int got; (got = ogg_stream_packetout(&it->second, &packet)) != 0;) {
      if (got < 0) continue;  // a gap in the stream: the packets after it still count
      ready.push_back(OggPacket{std::vector<std::uint8_t>(packet.packet, packet.packet + packet.bytes), serial,
                                packet.e_o_s != 0});
    }
  }
};

std::expected<OggPacketReader, std::string> OggPacketReader::open(const std::filesystem::path& path,
                                                                  std::size_t buffer_bytes) {
  auto opened = platform::open_regular_file(path.c_str());
  if (!opened) return std::unexpected(opened.error().text());
  auto state = std::make_unique<State>();
  state->file = std::move(opened->file);
  state->buffer_bytes = buffer_bytes;
  ogg_sync_init(&state->sync);
  return OggPacketReader(std::move(state));
}

OggPacketReader::OggPacketReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
OggPacketReader::OggPacketReader(OggPacketReader&&) noexcept = default;
OggPacketReader& OggPacketReader::operator=(OggPacketReader&&) noexcept = default;
OggPacketReader::~OggPacketReader() = default;

std::expected<std::optional<OggPacket>, std::string> OggPacketReader::next() {
  auto& s = *state_;
  while (s.ready.empty()) {
    ogg_page page;
    const int got = ogg_sync_pageout(&s.sync, &page);
    if (got > 0) {
      s.take_page(page);
      continue;
    }
    if (got < 0) continue;  // bytes skipped to find the next page
    if (s.at_end) return std::nullopt;
    char* buffer = ogg_sync_buffer(&s.sync, static_cast<long>(s.buffer_bytes));
    if (!buffer) return std::unexpected(std::string("out of memory for the Ogg page buffer"));
    ssize_t n;
    do {
      // A read cut short by a signal is retried rather than reported as an error.
      n = ::read(s.file.get(), buffer, s.buffer_bytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(core::os_error_text(errno));
    // The end is marked but the loop goes on, so pages already in the sync buffer are drained
    // before next answers none.
    if (n == 0) s.at_end = true;
    ogg_sync_wrote(&s.sync, static_cast<long>(n));
  }
  OggPacket packet = std::move(s.ready.front());
  s.ready.pop_front();
  return packet;
}

}  // namespace orvel::library
