/*
 * Turns blocks of float samples into 24 band levels between 0 and 1. The constructor builds a
 * Plan: the kiss real-FFT config, a Hann window, and the band-to-bin map for the rate. analyze
 * windows the newest samples, zero-pads them to 1024, and transforms them into the Plan's bins.
 * For each band it takes the loudest bin's magnitude and maps it through spectrum_band_value.
 * sharing_plan_with hands the same Plan to a second analyser. Each call overwrites that Plan's
 * input and bins, so analysers sharing it must not run at once.
 */
#include "audio/recording/spectrum.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

namespace orvel::recording {

namespace {

// The bin magnitude that counts as 0 dB.
constexpr float kFullScale = 1024.0f;
// Levels from -72 dB up to 0 dB map linearly onto 0..1.
constexpr float kRangeDb = 72.0f;
constexpr float kFloorAmplitude = 1.1920929e-7f;  // float epsilon: about -138 dB below full scale
// No band starts below 20 Hz, nor below one bin width.
constexpr float kLowestEdgeHz = 20.0f;

// Float to index as a saturating cast: NaN and negatives give 0.
std::size_t to_index(float v) {
  // The negated comparison also catches NaN, which compares false with everything.
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

}  // namespace

struct SpectrumAnalyzer::Plan {
  kiss_fftr_cfg config = nullptr;
  std::array<float, kFftSize> window{};
  std::array<float, kFftSize> input{};
  std::array<kiss_fft_cpx, kBins> bins{};
  std::array<BandBins, kSpectrumBands> bands{};

  ~Plan() { kiss_fftr_free(config); }
};

std::array<BandBins, kSpectrumBands> spectrum_band_bins(std::uint32_t sample_rate) {
  constexpr std::size_t last_bin = SpectrumAnalyzer::kBins - 1;
  const auto rate = static_cast<float>(sample_rate);
  const float bin_width = rate / static_cast<float>(SpectrumAnalyzer::kFftSize);
  const float lowest = std::max(bin_width, kLowestEdgeHz);
  // The floor keeps span above 1 when half the rate is not above lowest. For example, at rate 0
  // the ratio is 0.
  const float span = std::max((rate / 2.0f) / lowest, 1.0000001f);
  std::array<BandBins, kSpectrumBands> bands{};
  for (std::size_t i = 0; i < kSpectrumBands; ++i) {
    const float lo = lowest * std::pow(span, static_cast<float>(i) / static_cast<float>(kSpectrumBands));
    const float hi = lowest * std::pow(span, static_cast<float>(i + 1) / static_cast<float>(kSpectrumBands));
    // At rate 0 the bin width is 0, so the quotient is infinite. to_index then saturates, and the
    // min pulls the result back to the last bin.
    const std::size_t first = std::min(to_index(std::floor(lo / bin_width)), last_bin);
    // Every band gets at least one bin, even where its edges fall inside the same bin, and never
    // passes the last bin.
    const std::size_t end = std::min(std::max(to_index(std::ceil(hi / bin_width)), first + 1), last_bin + 1);
    bands[i] = {first, end};
  }
  return bands;
}

// A peak of 1024 gives 0 dB, so the level is 72 and the value is 1. A peak of 1.024 gives -60 dB,
// so the level is 12 and the value is about 0.167. A peak of 0 falls to the epsilon floor, far
// below -72 dB, so the value is 0.
float spectrum_band_value(float peak_magnitude) {
  const float level = 20.0f * std::log10(std::max(peak_magnitude / kFullScale, kFloorAmplitude)) + kRangeDb;
  return std::clamp(level / kRangeDb, 0.0f, 1.0f);
}

SpectrumAnalyzer::SpectrumAnalyzer(std::uint32_t sample_rate)
    : sample_rate_(sample_rate), plan_(std::make_shared<Plan>()) {
  // kiss_fftr_alloc gives null when it fails. analyze checks for that on every call rather than
  // the constructor failing.
  plan_->config = kiss_fftr_alloc(static_cast<int>(kFftSize), 0, nullptr, nullptr);
  for (std::size_t i = 0; i < kFftSize; ++i) {
    // The denominator is N-1, so both end samples of the window are 0.
    const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kFftSize - 1);
    plan_->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(x));
  }
  plan_->bands = spectrum_band_bins(sample_rate);
}

SpectrumAnalyzer::SpectrumAnalyzer(std::uint32_t sample_rate, std::shared_ptr<Plan> plan)
    : sample_rate_(sample_rate), plan_(std::move(plan)) {}

SpectrumAnalyzer SpectrumAnalyzer::sharing_plan_with(const SpectrumAnalyzer& other) {
  return SpectrumAnalyzer(other.sample_rate_, other.plan_);
}

SpectrumAnalyzer::~SpectrumAnalyzer() = default;
SpectrumAnalyzer::SpectrumAnalyzer(SpectrumAnalyzer&&) noexcept = default;
SpectrumAnalyzer& SpectrumAnalyzer::operator=(SpectrumAnalyzer&&) noexcept = default;

std::expected<SpectrumBands, std::string> SpectrumAnalyzer::analyze(std::span<const float> block) {
  SpectrumBands result{};
  // An empty block gives all-zero bands, before the plan is even checked.
  if (block.empty()) return result;
  if (plan_->config == nullptr) return std::unexpected(std::string("FFT plan of 1024 points could not be allocated"));

  Plan& plan = *plan_;
  // A block longer than 1024 keeps only its last 1024 samples; a shorter one is padded.
  const std::size_t m = std::min(block.size(), kFftSize);
  const auto newest = block.last(m);
  // Silence (a muted microphone, an output with nothing playing) needs no transform: every bin of
  // an all-zero block is zero, and so is every band.
  if (std::all_of(newest.begin(), newest.end(), [](float sample) { return sample == 0.0f; })) return result;
  for (std::size_t k = 0; k < m; ++k) plan.input[k] = newest[k] * plan.window[k];
  // The padding also clears samples left by an earlier, longer call, since the buffers persist and
  // may be shared.
  std::fill(plan.input.begin() + static_cast<std::ptrdiff_t>(m), plan.input.end(), 0.0f);
  kiss_fftr(plan.config, plan.input.data(), plan.bins.data());

  // With rate 0 every band reads 0.
  if (sample_rate_ == 0) return result;
  for (std::size_t i = 0; i < kSpectrumBands; ++i) {
    // The loudest bin by its squared magnitude, exact in double precision and ordered as the
    // magnitude is, so hypot runs once per band rather than once per bin.
    double loudest = 0.0;
    // This stays null when every bin in the band is zero or NaN, and the band then reads 0.
    const kiss_fft_cpx* peak_bin = nullptr;
    for (std::size_t k = plan.bands[i].first; k < plan.bands[i].end; ++k) {
      const double r = plan.bins[k].r, im = plan.bins[k].i;
      const double squared = r * r + im * im;
      if (squared > loudest) {  // a NaN never compares greater
        loudest = squared;
        peak_bin = &plan.bins[k];
      }
    }
    result[i] = spectrum_band_value(peak_bin ? std::hypot(peak_bin->r, peak_bin->i) : 0.0f);
  }
  return result;
}

}  // namespace orvel::recording
