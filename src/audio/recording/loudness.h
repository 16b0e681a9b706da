// EBU R128 loudness of one channel of 16-bit audio (libebur128), and the normalisation gain
// that brings a mono recording to the target loudness without pushing its peak over the ceiling.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace orvel::recording {

inline constexpr double kTargetLoudnessLufs = -16.0;
inline constexpr double kTruePeakCeilingDbtp = -1.0;
inline constexpr double kStemLoudnessFloorLufs = -60.0;
inline constexpr double kPeakFloorDb = -300.0;
inline constexpr std::size_t kMeterBlockFrames = 4096;

class LoudnessMeter {
 public:
  // The stems only need integrated loudness; the oversampling true-peak meter is the costly
  // part, so it runs only where its result is used.
  enum class Peak { Off, On };

  // One channel at the given rate; the error names why the meter could not be made.
  static std::expected<LoudnessMeter, std::string> create(std::uint32_t sample_rate, Peak peak = Peak::On);

  std::expected<void, std::string> add(std::span<const std::int16_t> samples);
  // LUFS; negative infinity for silence or audio that the gates remove entirely.
  std::expected<double, std::string> integrated_loudness() const;
  // The larger of the true peak and the sample peak, linear (full scale 1.0).
  std::expected<double, std::string> peak() const;

  LoudnessMeter(LoudnessMeter&&) noexcept;
  LoudnessMeter& operator=(LoudnessMeter&&) noexcept;
  ~LoudnessMeter();

 private:
  struct State;
  explicit LoudnessMeter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The meter's integrated loudness when it is usable for rebalancing: measured without error,
// finite and at least the floor.
std::optional<double> integrated_loudness_if_valid(const LoudnessMeter& meter);

struct MonoLoudness {
  double integrated_lufs;  // may be negative infinity
  double true_peak_dbtp;   // kPeakFloorDb for digital silence
};

std::expected<MonoLoudness, std::string> measure_loudness_and_true_peak(const LoudnessMeter& meter);

// Measures the mono source (the balanced intermediate or a mono recording) in one pass.
std::expected<MonoLoudness, std::string> measure_mono_loudness(const std::filesystem::path& mono_path);

// min(target − L, ceiling − TP) in dB as a linear single-precision factor; raises or lowers.
float normalization_gain(double integrated_lufs, double true_peak_dbtp);

}  // namespace orvel::recording
