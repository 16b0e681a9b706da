// Encodes a mono recording as Ogg Opus: libopus at 48 kHz, 64 kbit/s VBR tuned for voice, in
// 20 ms frames. The source streams through: it is scaled, resampled and encoded frame by frame,
// so memory stays the same whatever the recording's length.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace orvel::recording {

inline constexpr std::uint32_t kOpusRate = 48000;
inline constexpr std::size_t kOpusFrameSamples = 960;
inline constexpr std::size_t kOpusPacketBytes = 4096;

// "{call}: {libopus text}"; codes below -7 are reported as -8 (libopus's unknown error).
std::string opus_error_text(std::string_view call, int code);

class OpusEncoder {
 public:
  // Created for 48 kHz mono (application audio), then bit rate, VBR and signal type in that order.
  static std::expected<OpusEncoder, std::string> create();

  OpusEncoder(OpusEncoder&&) noexcept;
  OpusEncoder& operator=(OpusEncoder&&) noexcept;
  ~OpusEncoder();

  // Samples to skip at the start of decoding: the encoder's look-ahead, 0 when it reports less than 1.
  std::uint16_t pre_skip() const { return pre_skip_; }
  // One packet from one frame; the span points into the encoder's own buffer.
  std::expected<std::span<const std::uint8_t>, std::string> encode(std::span<const std::int16_t, kOpusFrameSamples> frame);

 private:
  struct State;
  explicit OpusEncoder(std::unique_ptr<State> state, std::uint16_t pre_skip);
  std::unique_ptr<State> state_;
  std::uint16_t pre_skip_ = 0;
};

// Number of 48 kHz samples that m samples at `rate` become.
std::uint64_t resampled_length(std::uint64_t m, std::uint32_t rate);

// Number of frames that carry n samples to a decoder: the pre-skip is decoded first, so the
// frames cover pre-skip + n samples (at least one frame).
std::uint64_t opus_frame_count(std::uint64_t n, std::uint16_t pre_skip);
// Granule position of packet k: the samples decoded up to its end, at most pre-skip + n.
std::int64_t opus_packet_granule(std::uint64_t k, std::uint64_t n, std::uint16_t pre_skip);

// Writes the mono source, scaled by `gain`, as Ogg Opus to `temp_opus`.
std::expected<void, std::string> encode_opus_file(const std::filesystem::path& mono_source,
                                                  const std::filesystem::path& temp_opus, float gain);

}  // namespace orvel::recording
