/*
 * Measures one channel of 16-bit audio with libebur128 and turns the reading into a normalisation
 * gain. LoudnessMeter keeps the C meter inside a private State, and samples must go in through add
 * before integrated_loudness or peak is read. measure_mono_loudness feeds a whole mono WAV through
 * a meter in blocks, then measure_loudness_and_true_peak converts the readings to LUFS and dBTP
 * for normalization_gain.
 */
#include "audio/recording/loudness.h"

#include "audio/recording/wav_reader.h"

#include <ebur128.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvel::recording {
namespace {

// Gives short names for the libebur128 error codes that the meter calls can report; any other code
// is shown by its number.
std::string meter_error(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "NoMem";
    case EBUR128_ERROR_INVALID_MODE: return "InvalidMode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "InvalidChannelIndex";
    case EBUR128_ERROR_NO_CHANGE: return "NoChange";
    default: return fmt::format("error {}", code);
  }
}

// The rates libebur128 accepts; outside them it refuses to make a meter.
constexpr std::uint32_t kMinMeterRate = 16;
constexpr std::uint32_t kMaxMeterRate = 2822400;

}  // namespace

// Held through a unique_ptr, so the header needs no libebur128 type and a move transfers only the
// pointer; the destructor frees the C meter.
struct LoudnessMeter::State {
  ebur128_state* meter = nullptr;
  ~State() { ebur128_destroy(&meter); }
};

LoudnessMeter::LoudnessMeter(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoudnessMeter::LoudnessMeter(LoudnessMeter&&) noexcept = default;
LoudnessMeter& LoudnessMeter::operator=(LoudnessMeter&&) noexcept = default;
LoudnessMeter::~LoudnessMeter() = default;

// The rate check runs first, so libebur128 is never asked for a meter it would refuse. Integrated
// mode is always set, but true-peak mode is set only with Peak::On, so peak() needs a meter made
// with Peak::On.
std::expected<LoudnessMeter, std::string> LoudnessMeter::create(std::uint32_t sample_rate, Peak peak) {
  if (sample_rate < kMinMeterRate || sample_rate > kMaxMeterRate)
    return std::unexpected(fmt::format("InvalidSampleRate({})", sample_rate));
  const int mode = EBUR128_MODE_I | (peak == Peak::On ? EBUR128_MODE_TRUE_PEAK : 0);
  auto state = std::make_unique<State>();
  state->meter = ebur128_init(1, sample_rate, mode);
  if (!state->meter) return std::unexpected(meter_error(EBUR128_ERROR_NOMEM));
  return LoudnessMeter(std::move(state));
}

// An empty span returns without calling the library. With one channel each sample is one frame, so
// the span's size is the frame count.
std::expected<void, std::string> LoudnessMeter::add(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  const int code = ebur128_add_frames_short(state_->meter, samples.data(), samples.size());
  if (code != EBUR128_SUCCESS) return std::unexpected(meter_error(code));
  return {};
}

std::expected<double, std::string> LoudnessMeter::integrated_loudness() const {
  double lufs = 0;
  const int code = ebur128_loudness_global(state_->meter, &lufs);
  if (code != EBUR128_SUCCESS) return std::unexpected(meter_error(code));
  return lufs;
}

std::expected<double, std::string> LoudnessMeter::peak() const {
  double true_peak = 0;
  double sample_peak = 0;
  // The sample peak is read only if the true-peak call succeeded, so the error reported is from
  // the first call that failed.
  int code = ebur128_true_peak(state_->meter, 0, &true_peak);
  if (code == EBUR128_SUCCESS) code = ebur128_sample_peak(state_->meter, 0, &sample_peak);
  if (code != EBUR128_SUCCESS) return std::unexpected(meter_error(code));
  return std::max(true_peak, sample_peak);
}

std::optional<double> integrated_loudness_if_valid(const LoudnessMeter& meter) {
  const auto lufs = meter.integrated_loudness();
  // A failed measurement, the negative infinity that silence gives, or a result below −60 LUFS all
  // yield no value.
  if (!lufs || !std::isfinite(*lufs) || *lufs < kStemLoudnessFloorLufs) return std::nullopt;
  return *lufs;
}

std::expected<MonoLoudness, std::string> measure_loudness_and_true_peak(const LoudnessMeter& meter) {
  const auto lufs = meter.integrated_loudness();
  if (!lufs) return std::unexpected("Failed to compute integrated loudness: " + lufs.error());
  const auto peak = meter.peak();
  if (!peak) return std::unexpected("Failed to compute true peak: " + peak.error());
  // A linear peak of 0.5 gives 20·log10(0.5) ≈ −6.02 dBTP. A zero peak takes kPeakFloorDb instead
  // of the logarithm's negative infinity.
  const double dbtp = *peak > 0 ? 20.0 * std::log10(*peak) : kPeakFloorDb;
  return MonoLoudness{*lufs, dbtp};
}

std::expected<MonoLoudness, std::string> measure_mono_loudness(const std::filesystem::path& mono_path) {
  auto reader = WavReader::open(mono_path, kPassBufferBytes);
  if (!reader) return std::unexpected("Failed to open WAV for analysis: " + reader.error());
  if (reader->channels() != 1)
    return std::unexpected(fmt::format("Expected mono WAV '{}' during normalization, found {} channels",
                                       mono_path.string(), reader->channels()));
  auto meter = LoudnessMeter::create(reader->sample_rate());
  if (!meter) return std::unexpected("Failed to create EBU R128 analyzer: " + meter.error());

  // Reads in blocks of kMeterBlockFrames samples, and a short read, including zero, ends the loop.
  // When the data is an exact multiple of the block, the last empty read goes to add, which
  // ignores it.
  std::vector<std::int16_t> block(kMeterBlockFrames);
  for (;;) {
    auto count = reader->read_samples(block);
    if (!count) return std::unexpected("Failed to read mono WAV sample: " + count.error());
    if (auto added = meter->add(std::span(block).first(*count)); !added)
      return std::unexpected("Failed to analyze mono WAV loudness: " + added.error());
    if (*count < block.size()) break;
  }
  return measure_loudness_and_true_peak(*meter);
}

// The smaller headroom wins. L = −20 LUFS and TP = −3 dBTP give min(4, 2) = 2 dB, a factor of
// about 1.259. L = −10 and TP = −0.5 give −6 dB, a factor of about 0.501.
float normalization_gain(double integrated_lufs, double true_peak_dbtp) {
  double db = std::fmin(kTargetLoudnessLufs - integrated_lufs, kTruePeakCeilingDbtp - true_peak_dbtp);
  if (std::isnan(db)) db = kTargetLoudnessLufs - integrated_lufs;
  const float exponent = static_cast<float>(db / 20.0);
  return std::pow(10.0f, exponent);
}

}  // namespace orvel::recording
