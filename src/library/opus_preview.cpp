// The Ogg Opus half of the preview: the identification and comment headers, then the first
// stream's packets decoded at 48 kHz with the pre-skip dropped, up to 30 seconds.
#include "library/recording_preview.h"

#include "audio/recording/opus_encoder.h"
#include "library/ogg_packet_reader.h"

#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace orvel::library {
namespace {

constexpr int kMaxFrameSamples = 5760;  // 120 ms at 48 kHz, the longest Opus packet
constexpr std::size_t kPreviewFrames = std::size_t{kOpusPreviewRate} * kPreviewSeconds;

struct DecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

}  // namespace

std::expected<std::string, std::string> decode_opus_preview(const std::filesystem::path& path) {
  const auto shown = path.string();
  auto reader = OggPacketReader::open(path);
  if (!reader) return std::unexpected(fmt::format("Failed to open Opus preview source '{}': {}", shown, reader.error()));

  // The first packet must be the identification header: the magic in bytes 0–7, the channel count
  // in byte 9 and the little-endian pre-skip in bytes 10–11.
  auto head = reader->next();
  if (!head) return std::unexpected(fmt::format("Failed to read Opus header from '{}': {}", shown, head.error()));
  if (!*head) return std::unexpected(fmt::format("Opus preview source '{}' is empty", shown));
  const auto& id = (*head)->data;
  if (id.size() < 12 || std::memcmp(id.data(), "OpusHead", 8) != 0)
    return std::unexpected(std::string("Preview source is not a valid Opus stream"));
  const int channels = id[9];
  if (channels != 1 && channels != 2)
    return std::unexpected(fmt::format("Preview source uses unsupported Opus channel count: {}", channels));
  // Pre-skip counts frames per channel to drop from the start of the decode. For example, bytes
  // 0x38 and 0x01 give 56 + 256 = 312 frames.
  std::size_t skip_left = static_cast<std::size_t>(id[10] | (id[11] << 8));
  // Only this first stream's packets are decoded. Packets of any other stream in the file are
  // skipped.
  const auto serial = (*head)->serial;

  // The second packet is taken as the comment header, and its content is not checked.
  auto tags = reader->next();
  if (!tags) return std::unexpected(fmt::format("Failed to read Opus tags from '{}': {}", shown, tags.error()));
  if (!*tags) return std::unexpected(fmt::format("Opus preview source '{}' is missing tags", shown));

  int error = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(kOpusPreviewRate, channels, &error));
  if (error != OPUS_OK || !decoder)
    return std::unexpected(fmt::format("Failed to create Opus decoder for preview '{}': {}", shown,
                                       recording::opus_error_text("opus_decoder_create", error)));

  const std::size_t capacity = static_cast<std::size_t>(channels) * kPreviewFrames;
  std::vector<std::int16_t> samples;
  samples.reserve(capacity);
  // Sized for the longest packet, so any single decode fits.
  std::vector<std::int16_t> frame(static_cast<std::size_t>(channels) * kMaxFrameSamples);
  for (;;) {
    auto packet = reader->next();
    if (!packet) return std::unexpected(fmt::format("Failed to read Opus preview audio '{}': {}", shown, packet.error()));
    if (!*packet) break;
    if ((*packet)->serial != serial) continue;
    const auto& data = (*packet)->data;
    // n is frames per channel, so total counts interleaved samples.
    const int n = opus_decode(decoder.get(), data.data(), static_cast<opus_int32>(data.size()), frame.data(),
                              kMaxFrameSamples, 0);
    if (n < 0)
      return std::unexpected(fmt::format("Failed to decode Opus preview audio '{}': {}", shown,
                                         recording::opus_error_text("opus_decode", n)));
    const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(channels);
    std::size_t start = 0;
    // Pre-skip may span packets. With 312 left and a 960-frame mono packet, start is 312 and
    // skip_left drops to 0. With a 120-frame packet, the whole packet is dropped and 192 remain.
    if (skip_left > 0) {
      start = std::min(total, skip_left * static_cast<std::size_t>(channels));
      skip_left -= start / static_cast<std::size_t>(channels);
    }
    // Never past capacity, so the last packet is cut to fill exactly the preview length.
    const std::size_t take = std::min(total - start, capacity - samples.size());
    samples.insert(samples.end(), frame.begin() + static_cast<std::ptrdiff_t>(start),
                   frame.begin() + static_cast<std::ptrdiff_t>(start + take));
    // Stops at a full buffer or at the stream's last packet, ignoring any packets that follow.
    if (samples.size() == capacity || (*packet)->last_of_stream) break;
  }
  // The samples go out as a WAV at the decoder's rate with the header's channel count.
  auto wav = build_preview_wav(samples, kOpusPreviewRate, static_cast<std::uint16_t>(channels));
  if (!wav) return std::unexpected(fmt::format("Failed to decode Opus preview audio '{}': {}", shown, wav.error()));
  return wav;
}

}  // namespace orvel::library
