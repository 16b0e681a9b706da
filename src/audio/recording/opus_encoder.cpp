/*
 * Turns a mono 16-bit WAV into an Ogg Opus file in one forward pass. ResampledSource scales each
 * sample by the gain and brings it to 48 kHz, OpusEncoder packs fixed frames of kOpusFrameSamples,
 * and OggOpusWriter lays the packets out as pages. The free functions fix the length arithmetic:
 * resampled length n, the frame count covering n plus the encoder's pre-skip, and each packet's
 * granule position. encode_opus_file opens the source, makes the encoder, writes both headers,
 * every frame, then finishes.
 */
#include "audio/recording/opus_encoder.h"

#include "audio/recording/final_output.h"
#include "audio/recording/ogg_opus_writer.h"
#include "audio/recording/wav_reader.h"

#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <system_error>

namespace orvel::recording {

// Codes below −8 are clamped to −8 before opus_strerror is asked for their text; the message reads
// "call: text".
std::string opus_error_text(std::string_view call, int code) {
  return fmt::format("{}: {}", call, opus_strerror(std::max(code, -8)));
}

// The packet array is reused by every encode call, so the span encode returns is only valid until
// the next call.
struct OpusEncoder::State {
  ::OpusEncoder* encoder = nullptr;
  std::array<std::uint8_t, kOpusPacketBytes> packet{};
  ~State() { opus_encoder_destroy(encoder); }
};

OpusEncoder::OpusEncoder(std::unique_ptr<State> state, std::uint16_t pre_skip)
    : state_(std::move(state)), pre_skip_(pre_skip) {}
OpusEncoder::OpusEncoder(OpusEncoder&&) noexcept = default;
OpusEncoder& OpusEncoder::operator=(OpusEncoder&&) noexcept = default;
OpusEncoder::~OpusEncoder() = default;

std::expected<OpusEncoder, std::string> OpusEncoder::create() {
  auto state = std::make_unique<State>();
  int code = OPUS_OK;
  state->encoder = opus_encoder_create(kOpusRate, 1, OPUS_APPLICATION_AUDIO, &code);
  if (code != OPUS_OK || !state->encoder)
    return std::unexpected("Failed to create Opus encoder: " + opus_error_text("opus_encoder_create", code));
  ::OpusEncoder* enc = state->encoder;
  if (code = opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000)); code != OPUS_OK)
    return std::unexpected("Failed to set Opus bitrate: " +
                           opus_error_text("opus_encoder_ctl(ffi :: OPUS_SET_BITRATE_REQUEST)", code));
  if (code = opus_encoder_ctl(enc, OPUS_SET_VBR(1)); code != OPUS_OK)
    return std::unexpected("Failed to enable Opus VBR: " +
                           opus_error_text("opus_encoder_ctl(ffi :: OPUS_SET_VBR_REQUEST)", code));
  if (code = opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)); code != OPUS_OK)
    return std::unexpected("Failed to configure Opus signal type: " +
                           opus_error_text("opus_encoder_ctl(ffi :: OPUS_SET_SIGNAL_REQUEST)", code));
  opus_int32 lookahead = 0;
  if (code = opus_encoder_ctl(enc, OPUS_GET_LOOKAHEAD(&lookahead)); code != OPUS_OK)
    return std::unexpected("Failed to get Opus lookahead: " +
                           opus_error_text("opus_encoder_ctl(ffi :: OPUS_GET_LOOKAHEAD_REQUEST)", code));
  // The lookahead is clamped to fit OpusHead's 16-bit field: 70000 would become 65535, and a value
  // below 1 becomes 0.
  const auto pre_skip = static_cast<std::uint16_t>(lookahead >= 1 ? std::min<opus_int32>(lookahead, 65535) : 0);
  return OpusEncoder(std::move(state), pre_skip);
}

std::expected<std::span<const std::uint8_t>, std::string> OpusEncoder::encode(
    std::span<const std::int16_t, kOpusFrameSamples> frame) {
  const opus_int32 size = opus_encode(state_->encoder, frame.data(), static_cast<int>(kOpusFrameSamples),
                                      state_->packet.data(), static_cast<opus_int32>(state_->packet.size()));
  if (size < 0) return std::unexpected(opus_error_text("opus_encode", size));
  return std::span<const std::uint8_t>(state_->packet.data(), static_cast<std::size_t>(size));
}

// Rounds m × 48000 / rate half up: 44100 samples at 44100 Hz give 48000, and 1 sample gives (48000
// + 22050) / 44100 = 1. A rate of 0 returns m unchanged rather than dividing.
std::uint64_t resampled_length(std::uint64_t m, std::uint32_t rate) {
  if (rate == kOpusRate || m == 0 || rate == 0) return m;
  // m comes from a 32-bit data chunk size, so m × 48000 stays far below 2^64.
  return (m * kOpusRate + rate / 2) / rate;
}

// Computes ceil((n + pre_skip) / F), where F is kOpusFrameSamples, with at least one frame, so an
// empty source still yields a packet that carries the end of the stream. n + pre_skip = 2F + 1
// gives 3.
std::uint64_t opus_frame_count(std::uint64_t n, std::uint16_t pre_skip) {
  return std::max<std::uint64_t>(1, (n + pre_skip + kOpusFrameSamples - 1) / kOpusFrameSamples);
}

// Counts the samples through the end of packet k, capped at n + pre_skip. With n + pre_skip = 2F +
// 1, packet 2 gets min(3F, 2F + 1) = 2F + 1, so the zero padding past the real end is trimmed.
std::int64_t opus_packet_granule(std::uint64_t k, std::uint64_t n, std::uint16_t pre_skip) {
  return static_cast<std::int64_t>(std::min((k + 1) * kOpusFrameSamples, n + pre_skip));
}

namespace {

// The source's scaled samples at 48 kHz, one at a time: linear interpolation between the two
// source samples around each output instant, reading the source only forward.
class ResampledSource {
 public:
  ResampledSource(WavReader& reader, float gain)
      : reader_(reader),
        gain_(gain),
        rate_(reader.sample_rate()),
        m_(reader.total_samples()),
        n_(resampled_length(m_, rate_)) {}

  std::uint64_t length() const { return n_; }

  // The next out.size() samples (no more than are left).
  std::expected<void, std::string> fill(std::span<std::int16_t> out) {
    // At other rates each sample goes through next(), which advances produced_ itself. At 48 kHz
    // the fill copies and scales whole runs, adding to produced_ once at the end.
    if (rate_ != kOpusRate) {
      for (auto& sample : out) {
        auto next_sample = next();
        if (!next_sample) return std::unexpected(next_sample.error());
        sample = *next_sample;
      }
      return {};
    }
    // Same rate: whole runs of the read-ahead block at a time.
    std::size_t done = 0;
    while (done < out.size()) {
      if (block_pos_ == block_end_) {
        if (auto refilled = refill(); !refilled) return refilled;
      }
      const std::size_t run = std::min(out.size() - done, block_end_ - block_pos_);
      scale_samples(std::span(block_).subspan(block_pos_, run), gain_, out.data() + done);
      block_pos_ += run;
      done += run;
    }
    produced_ += out.size();
    return {};
  }

  // Output sample i sits at source position p = i × rate / 48000. At 24000 Hz, i = 3 gives p =
  // 1.5, j = 1, jb = 2; samples 0..2 are loaded and f = 0.5 yields their midpoint. Past the last
  // source index j = jb, so the final sample is held. encode_opus_file asks for at most length()
  // samples, which is 0 for an empty source, so m_ − 1 is never reached with m_ = 0.
  std::expected<std::int16_t, std::string> next() {
    const std::uint64_t i = produced_++;
    if (rate_ == kOpusRate) return read_scaled();
    const double p = static_cast<double>(i) * static_cast<double>(rate_) / static_cast<double>(kOpusRate);
    const std::uint64_t j = std::min(static_cast<std::uint64_t>(std::floor(p)), m_ - 1);
    const std::uint64_t jb = std::min(j + 1, m_ - 1);
    while (loaded_ <= jb) {
      auto s = read_scaled();
      if (!s) return s;
      previous_ = last_;
      last_ = *s;
      ++loaded_;
    }
    const double a = j == jb ? last_ : previous_;
    const double b = last_;
    const double f = p - static_cast<double>(j);
    return round_to_sample((b - a) * f + a);
  }

 private:
  // A read of zero samples means the data ended before length() samples were delivered; this is an
  // error, not padding.
  std::expected<void, std::string> refill() {
    auto count = reader_.read_samples(block_);
    if (!count) return std::unexpected("Failed to read mono WAV sample: " + count.error());
    if (*count == 0) return std::unexpected(std::string("Failed to read mono WAV sample: WAV data ended early"));
    block_pos_ = 0;
    block_end_ = *count;
    return {};
  }

  std::expected<std::int16_t, std::string> read_scaled() {
    if (block_pos_ == block_end_) {
      if (auto refilled = refill(); !refilled) return std::unexpected(refilled.error());
    }
    return scale_sample(block_[block_pos_++], gain_);
  }

  WavReader& reader_;
  float gain_;
  std::uint32_t rate_;
  std::uint64_t m_;
  std::uint64_t n_;
  std::uint64_t produced_ = 0;
  std::uint64_t loaded_ = 0;  // source samples read so far
  // The scaled source samples at indexes loaded_ − 2 and loaded_ − 1.
  std::int16_t previous_ = 0;
  std::int16_t last_ = 0;
  std::array<std::int16_t, 4096> block_{};  // source samples read ahead
  std::size_t block_pos_ = 0;
  std::size_t block_end_ = 0;
};

}  // namespace

std::expected<void, std::string> encode_opus_file(const std::filesystem::path& mono_source,
                                                  const std::filesystem::path& temp_opus, float gain) {
  auto reader = WavReader::open(mono_source, kPassBufferBytes);
  if (!reader) return std::unexpected(fmt::format("Failed to open mono WAV '{}': {}", mono_source.string(), reader.error()));
  if (reader->channels() != 1)
    return std::unexpected(fmt::format("Expected mono WAV '{}' during encoding, found {} channels",
                                       mono_source.string(), reader->channels()));
  // A zero rate is rejected before ResampledSource is built.
  if (reader->sample_rate() == 0) return std::unexpected(std::string("Input sample rate must be greater than zero"));
  ResampledSource source(*reader, gain);

  auto encoder = OpusEncoder::create();
  if (!encoder) return std::unexpected(encoder.error());

  std::error_code ec;
  if (temp_opus.has_parent_path()) std::filesystem::create_directories(temp_opus.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create Opus output directory: " + ec.message());
  auto writer = OggOpusWriter::create(temp_opus, random_stream_serial());
  if (!writer) return std::unexpected("Failed to create Opus output file: " + writer.error());

  if (auto head = writer->write_header_packet(opus_head_packet(encoder->pre_skip())); !head)
    return std::unexpected("Failed to write Opus header page: " + head.error());
  if (auto tags = writer->write_header_packet(opus_tags_packet()); !tags)
    return std::unexpected("Failed to write Opus tags page: " + tags.error());

  const std::uint64_t n = source.length();
  const std::uint64_t frames = opus_frame_count(n, encoder->pre_skip());
  std::array<std::int16_t, kOpusFrameSamples> frame{};
  std::uint64_t taken = 0;
  for (std::uint64_t k = 0; k < frames; ++k) {
    // real is the number of samples still owed. Frames past the source's end get real = 0 and are
    // all zeros, because the frame count also covers pre_skip. With n = 2F and 0 < pre_skip ≤ F,
    // frame 2 is silent with granule 2F + pre_skip. The reused frame array is zeroed so earlier
    // samples are not encoded again.
    const auto real = static_cast<std::size_t>(std::min<std::uint64_t>(kOpusFrameSamples, n - taken));
    if (auto filled = source.fill(std::span(frame).first(real)); !filled) return std::unexpected(filled.error());
    taken += real;
    // The stream ends in silence that the last granule position leaves out.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(real), frame.end(), std::int16_t{0});
    auto packet = encoder->encode(frame);
    if (!packet) return std::unexpected("Failed to encode Opus frame: " + packet.error());
    const bool last = k + 1 == frames;
    if (auto written = writer->write_audio_packet(*packet, opus_packet_granule(k, n, encoder->pre_skip()), last);
        !written)
      return std::unexpected("Failed to write Opus audio packet: " + written.error());
  }
  // On any earlier return, the writer's destructor closes the descriptor without syncing and the
  // partial file stays at temp_opus.
  if (auto finished = writer->finish(); !finished)
    return std::unexpected("Failed to finalize Opus output file: " + finished.error());
  return {};
}

}  // namespace orvel::recording
