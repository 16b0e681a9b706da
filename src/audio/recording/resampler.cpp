#include "audio/recording/resampler.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>

namespace orvel::recording {

namespace {

constexpr std::size_t kHalf = StreamResampler::kSincLength / 2;
constexpr std::size_t kTablePoints = StreamResampler::kSincLength * StreamResampler::kOversampling;

// 4-term Blackman-Harris over the table points, centred on the filter's middle (t = 0).
double blackman_harris(double n) {
  const double x = 2.0 * std::numbers::pi * n / static_cast<double>(kTablePoints);
  return 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2.0 * x) - 0.01168 * std::cos(3.0 * x);
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

// Filter value at t input frames from the output position, t in [-64, 64].
double windowed_sinc(double t, double cutoff) {
  const double n = t * static_cast<double>(StreamResampler::kOversampling) + static_cast<double>(kTablePoints / 2);
  const double w = blackman_harris(n);
  return sinc(cutoff * t) * w * w;
}

std::vector<float> make_table(double cutoff) {
  constexpr std::size_t rows = StreamResampler::kOversampling + 1;
  constexpr auto phases = static_cast<double>(StreamResampler::kOversampling);
  // Row r, tap j weighs buffer frame floor(p) - 63 + j for an output at p with fraction r / 512.
  std::vector<double> values(rows * StreamResampler::kSincLength);
  double sum = 0.0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < StreamResampler::kSincLength; ++j) {
      const double t = static_cast<double>(r) / phases + static_cast<double>(kHalf - 1) - static_cast<double>(j);
      const double v = windowed_sinc(t, cutoff);
      values[r * StreamResampler::kSincLength + j] = v;
      if (r < StreamResampler::kOversampling) sum += v;
    }
  }
  // Unity gain at DC: the 65536 points hold 512 interleaved copies of the filter.
  const double gain = sum / phases;
  std::vector<float> table(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) table[i] = static_cast<float>(values[i] / gain);
  return table;
}

// The table for `cutoff`, shared by every resampler that uses it: the streams of a recording at
// one rate share one, and a stream attached later finds it, instead of each computing 65 664
// windowed-sinc points. A table goes when its last resampler does.
std::shared_ptr<const std::vector<float>> shared_table(double cutoff) {
  static std::mutex mutex;
  static std::map<double, std::weak_ptr<const std::vector<float>>> tables;
  std::lock_guard lock(mutex);
  std::erase_if(tables, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = tables[cutoff];
  auto table = slot.lock();
  if (!table) {
    table = std::make_shared<const std::vector<float>>(make_table(cutoff));
    slot = table;
  }
  return table;
}

// One phase's dot product with 128 input frames: sixteen running sums, lane k over the taps k,
// k + 16, k + 32, ...; then lane k and lane k + 8 added, and those eight summed in order. The
// sixteen lanes are one register with AVX-512, two with AVX2 and four without; the arithmetic,
// and so every output bit, is the same in each.
using Lanes = float __attribute__((vector_size(64)));
using HalfLanes = float __attribute__((vector_size(32)));

inline __attribute__((always_inline)) float tap_sum(const float* x, const float* row) {
  constexpr std::size_t lanes = sizeof(Lanes) / sizeof(float);
  Lanes acc{};
#pragma GCC unroll 8
  for (std::size_t i = 0; i < StreamResampler::kSincLength; i += lanes) {
    Lanes xs, taps;
    std::memcpy(&xs, x + i, sizeof(Lanes));
    std::memcpy(&taps, row + i, sizeof(Lanes));
    acc += xs * taps;
  }
  HalfLanes low, high;
  std::memcpy(&low, &acc, sizeof(HalfLanes));
  std::memcpy(&high, reinterpret_cast<const char*>(&acc) + sizeof(HalfLanes), sizeof(HalfLanes));
  const HalfLanes s = low + high;
  float y = 0.0f;
  for (std::size_t k = 0; k < lanes / 2; ++k) y += s[k];
  return y;
}

// Between two neighbouring phases of the table.
inline __attribute__((always_inline)) float interpolated_tap_sum(const float* x, const float* row0, const float* row1,
                                                                 float weight) {
  const float y0 = tap_sum(x, row0);
  const float y1 = tap_sum(x, row1);
  return y0 + (y1 - y0) * weight;
}

// One output block. Built for AVX-512, AVX2 and the baseline, picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void resample_block(const float* frames, const float* table, double position, double step, float* output) {
  constexpr auto phases = static_cast<double>(StreamResampler::kOversampling);
  constexpr std::size_t taps = StreamResampler::kSincLength;
  if (step == 1.0 && position == std::floor(position)) {
    // Equal rates, the usual case: every output sits on an input frame, at the table's first
    // phase with nothing to interpolate, so one dot product per output does.
    const float* x = frames + (static_cast<std::size_t>(position) - (kHalf - 1));
    for (std::size_t i = 0; i < StreamResampler::kBlockFrames; ++i) output[i] = tap_sum(x + i, table);
    return;
  }
  for (std::size_t i = 0; i < StreamResampler::kBlockFrames; ++i) {
    const double p = position + static_cast<double>(i) * step;
    const auto whole = static_cast<std::size_t>(p);  // p > 0: truncation is floor
    const double phase = (p - static_cast<double>(whole)) * phases;
    const auto row = static_cast<std::size_t>(phase);
    const auto weight = static_cast<float>(phase - static_cast<double>(row));
    output[i] = interpolated_tap_sum(frames + (whole - (kHalf - 1)), table + row * taps, table + (row + 1) * taps,
                                     weight);
  }
}

}  // namespace

std::expected<StreamResampler, std::string> StreamResampler::create(double ratio) {
  if (!std::isfinite(ratio) || ratio <= 0.0) {
    return std::unexpected(fmt::format("Invalid resample ratio {}: it must be finite and greater than zero", ratio));
  }
  return StreamResampler(ratio, ratio >= 1.0 ? kCutoff : kCutoff * ratio);
}

StreamResampler::StreamResampler(double ratio, double cutoff)
    : ratio_(ratio),
      step_(1.0 / ratio),
      cutoff_(cutoff),
      table_(shared_table(cutoff)),
      // An all-silent history one filter long; the first output sits at its middle.
      buffer_(kSincLength - 1, 0.0f),
      position_(static_cast<double>(kHalf - 1)) {}

std::size_t StreamResampler::needed_input_frames() const {
  const double last = position_ + static_cast<double>(kBlockFrames - 1) * step_;
  const auto end = static_cast<std::size_t>(std::floor(last)) + kHalf + 1;  // one past the last tap
  return end > buffer_.size() ? end - buffer_.size() : 0;
}

std::expected<void, ResampleError> StreamResampler::process(std::span<const float> input, std::span<float> output) {
  if (output.size() < kBlockFrames) {
    return std::unexpected(ResampleError{ResampleError::Kind::OutputTooSmall,
                                         fmt::format("Insufficient buffer size {} for output, expected {}",
                                                     output.size(), kBlockFrames)});
  }
  const std::size_t needed = needed_input_frames();
  if (input.size() != needed) {
    return std::unexpected(ResampleError{
        ResampleError::Kind::WrongInputLength,
        fmt::format("Wrong number of frames {} in input, expected {}", input.size(), needed)});
  }
  buffer_.insert(buffer_.end(), input.begin(), input.end());

  resample_block(buffer_.data(), table_->data(), position_, step_, output.data());

  // Keep what the next block's first taps reach back to.
  const double next = position_ + static_cast<double>(kBlockFrames) * step_;
  const auto drop = static_cast<std::size_t>(std::floor(next)) - (kHalf - 1);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(drop));
  position_ = next - static_cast<double>(drop);
  return {};
}

}  // namespace orvel::recording
