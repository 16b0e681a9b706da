/*
 * Streams a stereo 16-bit stem WAV in two passes. analyze_stem_loudness feeds each side, split out
 * by StemBlocks, to its own loudness meter. rebalance_gains turns the two integrated loudnesses
 * into per-side gains. render_balanced_mono reads the file again and mixes each frame into one
 * mono sample with those gains. It writes the result to a mono WAV and feeds the same samples to a
 * meter, whose figures it returns. mix_stem_block does four frames at a time with vector types,
 * and mix_stem_frame does one. The same operations in the same order keep their samples identical.
 * StemBlocks reuses its buffers, so every block costs the same memory.
 */
#include "audio/recording/stem_balance.h"

#include "audio/recording/loudness.h"
#include "audio/recording/sample_rounding.h"
#include "audio/recording/tanh4.h"
#include "audio/recording/wav_reader.h"
#include "audio/recording/wav_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace orvel::recording {
namespace {

// Maps a 16-bit sample to about [-1, 1] and back; -32768 comes out slightly below -1.
constexpr float kSampleScale = 32767.0f;

// A stem WAV read in blocks of up to kMeterBlockFrames frames, split into its two sides. A file
// that ends between the two samples of a frame is an error, not a shorter recording.
class StemBlocks {
 public:
  static std::expected<StemBlocks, std::string> open(const std::filesystem::path& path, std::string_view failure) {
    auto reader = WavReader::open(path, kPassBufferBytes);
    if (!reader) return std::unexpected(fmt::format("{}: {}", failure, reader.error()));
    if (reader->channels() != 2)
      return std::unexpected(fmt::format("Expected temporary stem WAV '{}' to have 2 channels, found {}",
                                         path.string(), reader->channels()));
    return StemBlocks(std::move(*reader));
  }

  std::uint32_t sample_rate() const { return reader_.sample_rate(); }
  const std::vector<std::int16_t>& input() const { return input_; }
  const std::vector<std::int16_t>& output() const { return output_; }

  // The next block; false once the file has ended.
  std::expected<bool, std::string> next() {
    // Frames interleave input then output. An even count of samples read before the failure means
    // the failing sample was an input one.
    std::size_t before_error = 0;
    auto count = reader_.read_samples(frames_, &before_error);
    if (!count) {
      const bool input_side = before_error % 2 == 0;
      return std::unexpected(fmt::format("{}: {}", input_side ? "Failed to read input stem sample"
                                                               : "Failed to read output stem sample",
                                         count.error()));
    }
    // An odd count leaves half a frame.
    if (*count % 2 != 0) return std::unexpected(std::string("Temporary stem WAV ended mid-frame"));
    input_.resize(*count / 2);
    output_.resize(*count / 2);
    for (std::size_t i = 0; i < input_.size(); ++i) {
      input_[i] = frames_[2 * i];
      output_[i] = frames_[2 * i + 1];
    }
    // Zero samples read marks the end of the file.
    return !input_.empty();
  }

 private:
  // frames_ is sized once for a full block, and the sides are reserved to that size, so the
  // resizes in next never reallocate.
  explicit StemBlocks(WavReader reader) : reader_(std::move(reader)), frames_(2 * kMeterBlockFrames) {
    input_.reserve(kMeterBlockFrames);
    output_.reserve(kMeterBlockFrames);
  }
  WavReader reader_;
  std::vector<std::int16_t> frames_;  // interleaved, as read
  std::vector<std::int16_t> input_;
  std::vector<std::int16_t> output_;
};

}  // namespace

std::expected<StemLoudness, std::string> analyze_stem_loudness(const std::filesystem::path& stem_wav) {
  auto stem = StemBlocks::open(stem_wav, "Failed to open WAV for analysis");
  if (!stem) return std::unexpected(stem.error());
  // Both meters are created with Peak::Off, since only integrated loudness is needed from this
  // pass.
  auto input_meter = LoudnessMeter::create(stem->sample_rate(), LoudnessMeter::Peak::Off);
  if (!input_meter) return std::unexpected("Failed to create EBU R128 analyzer: " + input_meter.error());
  auto output_meter = LoudnessMeter::create(stem->sample_rate(), LoudnessMeter::Peak::Off);
  if (!output_meter) return std::unexpected("Failed to create EBU R128 analyzer: " + output_meter.error());

  for (;;) {
    auto more = stem->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (auto added = input_meter->add(stem->input()); !added)
      return std::unexpected("Failed to measure input stem loudness: " + added.error());
    if (auto added = output_meter->add(stem->output()); !added)
      return std::unexpected("Failed to measure output stem loudness: " + added.error());
  }
  return StemLoudness{stem->sample_rate(), integrated_loudness_if_valid(*input_meter),
                      integrated_loudness_if_valid(*output_meter)};
}

// With input -30 and output -20 LUFS, the loudest is -20. The input is 10 LU away, capped to 6, so
// its gain is 10^0.3, about 1.995. The output is 0 LU away, below the threshold, so its gain is 1.
// At -20.5 against -20, both gains stay 1.
RebalanceGains rebalance_gains(std::optional<double> input_lufs, std::optional<double> output_lufs) {
  // The default gains are 1 and 1.
  if (!input_lufs || !output_lufs) return {};
  const double loudest = std::max(*input_lufs, *output_lufs);
  auto gain = [&](double lufs) {
    const double distance = loudest - lufs;
    if (distance < kRebalanceThresholdLu) return 1.0f;
    const float exponent = static_cast<float>(std::min(distance, kRebalanceCeilingDb) / 20.0);
    return std::pow(10.0f, exponent);
  };
  return {gain(*input_lufs), gain(*output_lufs)};
}

namespace {

// The two sides scaled to full scale, weighed and summed: for one frame (float) or four (Float4),
// with the same operations in the same order, hence the same values.
constexpr std::size_t kLanes = sizeof(Float4) / sizeof(float);

// This works for float and for Float4, where the scalar gains and scale are broadcast across the
// lanes.
template <class T>
T balanced_sum(T input, T output, float input_gain, float output_gain) {
  return input / kSampleScale * input_gain + output / kSampleScale * output_gain;
}

// mix_stem_frame over a block, four frames at a time: the same values, with no branch per frame.
void mix_stem_block(std::span<const std::int16_t> input, std::span<const std::int16_t> output, RebalanceGains gains,
                    std::span<std::int16_t> mono) {
  const std::size_t n = input.size();
  std::size_t i = 0;
  // This covers whole groups of four; the rest go through mix_stem_frame one at a time.
  for (; i + kLanes <= n; i += kLanes) {
    Short4 a, b;
    // The memcpy loads make no assumption about the alignment of the spans.
    std::memcpy(&a, input.data() + i, sizeof a);
    std::memcpy(&b, output.data() + i, sizeof b);
    const Int4 in = __builtin_convertvector(a, Int4);
    const Int4 out = __builtin_convertvector(b, Int4);
    Float4 sum = balanced_sum(__builtin_convertvector(a, Float4), __builtin_convertvector(b, Float4), gains.input,
                              gains.output);
    // Vector comparisons give -1 in each true lane, so the & keeps the lanes where both sides are
    // nonzero. Only those lanes take tanh, as in mix_stem_frame.
    sum = ((in != 0) & (out != 0)) ? tanh4(sum) : sum;
    const Int4 silent = (in == 0) & (out == 0);
    // silent is all ones where both sides are zero. The & ~silent forces those lanes to 0,
    // matching the scalar early return. The narrowing is exact because round_to_samples clamps to
    // the 16-bit range.
    const Short4 samples = __builtin_convertvector(round_to_samples(sum * kSampleScale) & ~silent, Short4);
    std::memcpy(mono.data() + i, &samples, sizeof samples);
  }
  for (; i < n; ++i) mono[i] = mix_stem_frame(input[i], output[i], gains.input, gains.output);
}

}  // namespace

// With input 16384, output 0 and unit gains, the sum is about 0.50002. One side is silent, so
// there is no tanh, and the result is 16384. With both sides at 16384, the sum is about 1.00003,
// and tanh brings it to about 0.76 of full scale, near 24950.
std::int16_t mix_stem_frame(std::int16_t input, std::int16_t output, float input_gain, float output_gain) {
  if (input == 0 && output == 0) return 0;
  float sum = balanced_sum(static_cast<float>(input), static_cast<float>(output), input_gain, output_gain);
  // Adding to Float4{} broadcasts sum into every lane.
  if (input != 0 && output != 0) sum = tanh4(Float4{} + sum)[0];  // the block's tanh, on one lane
  return round_to_sample(sum * kSampleScale);
}

std::expected<MonoLoudness, std::string> render_balanced_mono(const std::filesystem::path& stem_wav,
                                                              const std::filesystem::path& balanced_wav,
                                                              RebalanceGains gains) {
  auto stem = StemBlocks::open(stem_wav, "Failed to open stem WAV for rendering");
  if (!stem) return std::unexpected(stem.error());
  WavWriter::Options options;
  options.buffer_bytes = kPassBufferBytes;
  auto writer = WavWriter::create(balanced_wav, {1, stem->sample_rate()}, options);
  if (!writer)
    return std::unexpected(
        fmt::format("Failed to create mono intermediate WAV '{}': {}", balanced_wav.string(), writer.error()));
  // Unlike the stem meters, this one is not created with Peak::Off. Its figures are read by
  // measure_loudness_and_true_peak.
  auto meter = LoudnessMeter::create(stem->sample_rate());
  if (!meter) return std::unexpected("Failed to create EBU R128 analyzer: " + meter.error());

  std::vector<std::int16_t> mono;
  for (;;) {
    auto more = stem->next();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const auto& input = stem->input();
    const auto& output = stem->output();
    // One buffer is resized per block; it only shrinks on the last, shorter block.
    mono.resize(input.size());
    mix_stem_block(input, output, gains, mono);
    if (auto written = writer->write_samples(mono); !written)
      return std::unexpected("Failed to write mono intermediate WAV: " + written.error());
    if (auto added = meter->add(mono); !added)
      return std::unexpected("Failed to analyze mono WAV loudness: " + added.error());
  }
  // The WAV is finalized before the loudness is reported, and a failure here fails the whole
  // render.
  if (auto finished = writer->finalize(); !finished)
    return std::unexpected("Failed to finalize mono intermediate WAV: " + finished.error());
  return measure_loudness_and_true_peak(*meter);
}

}  // namespace orvel::recording
