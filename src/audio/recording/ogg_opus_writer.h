// Writes one logical Ogg stream of Opus (RFC 7845): the OpusHead and OpusTags pages, then the
// audio packets, a page going out whenever its segment table is full and after the last packet.
// Pages are made by libogg and written through a fixed buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::recording {

inline constexpr std::string_view kOpusVendor = "Orvel Desktop Recorder";

// The 19-byte identification header: version 1, one channel, 48 kHz input, no gain, family 0.
std::vector<std::uint8_t> opus_head_packet(std::uint16_t pre_skip);
// The 38-byte comment header: the vendor string and no user comments.
std::vector<std::uint8_t> opus_tags_packet();

// A cryptographically random stream serial number.
std::uint32_t random_stream_serial();

class OggOpusWriter {
 public:
  // Creates or truncates the file (buffered by `buffer_bytes`) and starts the stream. The error
  // is the operating system's text.
  static std::expected<OggOpusWriter, std::string> create(const std::filesystem::path& path, std::uint32_t serial,
                                                          std::size_t buffer_bytes = 8192);

  OggOpusWriter(OggOpusWriter&&) noexcept;
  OggOpusWriter& operator=(OggOpusWriter&&) noexcept;
  ~OggOpusWriter();

  // A packet that ends its page (the two headers), with granule position 0; the first is the
  // beginning of the stream.
  std::expected<void, std::string> write_header_packet(std::span<const std::uint8_t> packet);
  // An audio packet; `last` ends the stream and writes out every page still held.
  std::expected<void, std::string> write_audio_packet(std::span<const std::uint8_t> packet, std::int64_t granule,
                                                      bool last);
  // Writes the buffered bytes to the file, syncs and closes it.
  std::expected<void, std::string> finish();

 private:
  struct State;
  explicit OggOpusWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvel::recording
