// Live spectrum of one stem channel: 24 logarithmic bands between 0 and 1.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvel::recording {

inline constexpr std::size_t kSpectrumBands = 24;
using SpectrumBands = std::array<float, kSpectrumBands>;

class SpectrumAnalyzer {
 public:
  static constexpr std::size_t kFftSize = 1024;
  static constexpr std::size_t kBins = kFftSize / 2 + 1;

  explicit SpectrumAnalyzer(std::uint32_t sample_rate);
  // An analyser at the same rate that shares `other`'s window, FFT plan and buffers, for two
  // analysers that one thread uses one after the other: half the memory that each analysis
  // brings into the cache.
  static SpectrumAnalyzer sharing_plan_with(const SpectrumAnalyzer& other);
  ~SpectrumAnalyzer();
  SpectrumAnalyzer(SpectrumAnalyzer&&) noexcept;
  SpectrumAnalyzer& operator=(SpectrumAnalyzer&&) noexcept;

  std::uint32_t sample_rate() const { return sample_rate_; }

  // The newest (at most 1024) samples of the block, Hann-windowed and zero-padded. The error is the
  // FFT's.
  std::expected<SpectrumBands, std::string> analyze(std::span<const float> block);

 private:
  struct Plan;
  SpectrumAnalyzer(std::uint32_t sample_rate, std::shared_ptr<Plan> plan);
  std::uint32_t sample_rate_;
  std::shared_ptr<Plan> plan_;
};

// Bins [first, end) that make up band i (0..23) at the given rate; the mapping analyze() uses.
struct BandBins {
  std::size_t first;
  std::size_t end;
};
std::array<BandBins, kSpectrumBands> spectrum_band_bins(std::uint32_t sample_rate);

// Level of one band from its peak bin magnitude: 0 at -72 dB of full scale (1024), 1 at full scale.
float spectrum_band_value(float peak_magnitude);

}  // namespace orvel::recording
