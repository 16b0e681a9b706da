/*
 * Tests StreamResampler, a streaming rate converter built from an output-to-input ratio. Each
 * process call emits a fixed block of kBlockFrames frames, and needed_input_frames says how many
 * input frames the next call takes. resample_tone drives it as a caller must: ask for the needed
 * count, supply exactly that many frames of a continuous sine, then collect the whole block. The
 * tests measure frequency by zero crossings and level by RMS on the part after the first 2048
 * output frames. They also check the delay at ratio one, attenuation above the new Nyquist, and
 * that a refused block leaves the state as it was.
 */
#include "audio/recording/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace orvel::recording {
namespace {

constexpr double kPi = std::numbers::pi;

// Both sides of a run are kept whole so the output can be lined up against the input that produced
// it.
struct Resampled {
  std::vector<float> input;
  std::vector<float> output;
};

// Feeds a tone block by block, as the mixer does, and checks every block's shape.
Resampled resample_tone(double input_rate, double output_rate, double frequency, std::size_t blocks) {
  auto resampler = StreamResampler::create(output_rate / input_rate);
  EXPECT_TRUE(resampler.has_value());
  Resampled run;
  std::vector<float> out(StreamResampler::kBlockFrames);
  for (std::size_t b = 0; b < blocks; ++b) {
    // Read before every call, because the resampler decides each block's input length and refuses
    // any other count.
    const std::size_t needed = resampler->needed_input_frames();
    std::vector<float> in(needed);
    for (auto& v : in) {
      // The sample index runs across all blocks, so the sine continues without a phase jump at
      // block edges.
      const auto n = static_cast<double>(run.input.size());
      v = static_cast<float>(std::sin(2.0 * kPi * frequency * n / input_rate));
      run.input.push_back(v);
    }
    // Pre-filling with NaN exposes any output frame that process leaves unwritten.
    std::fill(out.begin(), out.end(), std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(resampler->process(in, out).has_value());
    for (float v : out) EXPECT_FALSE(std::isnan(v));
    run.output.insert(run.output.end(), out.begin(), out.end());
  }
  return run;
}

// Frequency from interpolated rising zero crossings of a steady section.
double measured_frequency(const std::vector<float>& x, double rate, std::size_t from) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t n = from + 1; n < x.size(); ++n) {
    if (x[n - 1] < 0.0f && x[n] >= 0.0f) {
      // Linear interpolation between the two samples: -0.2 then 0.6 gives a crossing at n-1 +
      // 0.2/0.8 = n-1 + 0.25.
      const double t = static_cast<double>(n - 1) + x[n - 1] / (x[n - 1] - x[n]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  // crossings - 1 whole periods span first to last: for example, 11 crossings 480 samples apart at
  // 48000 Hz give 10 / 480 × 48000 = 1000 Hz. With fewer than two crossings the result means
  // nothing.
  return (crossings - 1) / (last - first) * rate;
}

double rms(const std::vector<float>& x, std::size_t from) {
  double sum = 0.0;
  for (std::size_t n = from; n < x.size(); ++n) sum += static_cast<double>(x[n]) * x[n];
  // This is the RMS from index from onward. A full-scale sine gives 1/√2, which is why the tests
  // multiply by √2 to read 0 dB.
  return std::sqrt(sum / static_cast<double>(x.size() - from));
}

TEST(StreamResampler, refuses_a_ratio_that_is_not_finite_and_positive) {
  for (double ratio : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    const auto resampler = StreamResampler::create(ratio);
    ASSERT_FALSE(resampler.has_value()) << ratio;
    EXPECT_NE(resampler.error().find("ratio"), std::string::npos) << resampler.error();
  }
  EXPECT_TRUE(StreamResampler::create(48000.0 / 44100.0).has_value());
}

TEST(StreamResampler, lowers_the_cutoff_only_when_downsampling) {
  // Ratios at or above one keep the same cutoff, and only a downsampling ratio scales it down by
  // that ratio.
  EXPECT_DOUBLE_EQ(StreamResampler::create(1.0)->cutoff(), 0.8947277);
  EXPECT_DOUBLE_EQ(StreamResampler::create(48000.0 / 44100.0)->cutoff(), 0.8947277);
  EXPECT_DOUBLE_EQ(StreamResampler::create(32000.0 / 48000.0)->cutoff(), 0.8947277 * (32000.0 / 48000.0));
}

TEST(StreamResampler, ratio_one_keeps_a_sine_at_a_constant_delay) {
  const Resampled run = resample_tone(48000.0, 48000.0, 1000.0, 20);
  ASSERT_EQ(run.input.size(), run.output.size());  // 1024 in, 1024 out each block
  // At ratio one the output trails the input by half the sinc length.
  constexpr std::size_t delay = StreamResampler::kSincLength / 2;
  float peak = 0.0f;
  // The first 256 frames are skipped because they hold the ramp-in from the silent history.
  for (std::size_t n = 256; n < run.output.size(); ++n) {
    EXPECT_NEAR(run.output[n], run.input[n - delay], 0.006) << n;
    peak = std::max(peak, std::abs(run.output[n]));
  }
  // The peak must be within 0.05 dB of full scale, so a 1 kHz tone passes at unit gain.
  EXPECT_LT(std::abs(20.0 * std::log10(peak)), 0.05);
  // The history starts silent: the first frames ramp in from zero.
  EXPECT_NEAR(run.output[0], 0.0f, 1e-6);
}

TEST(StreamResampler, keeps_the_frequency_and_level_across_rates) {
  struct Case {
    double from, to, tone;
  };
  for (const Case c : {Case{44100, 48000, 1000}, Case{48000, 44100, 1000}, Case{16000, 48000, 440},
                       Case{48000, 16000, 3000}, Case{44100, 48000, 15000}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " @ " << c.tone);
    const Resampled run = resample_tone(c.from, c.to, c.tone, 40);
    EXPECT_NEAR(measured_frequency(run.output, c.to, 2048), c.tone, c.tone * 1e-4);
    EXPECT_NEAR(20.0 * std::log10(rms(run.output, 2048) * std::sqrt(2.0)), 0.0, 0.1);
    // Frames consumed track the ratio: no drift between input and output clocks.
    EXPECT_NEAR(static_cast<double>(run.input.size()) * c.to / c.from, static_cast<double>(run.output.size()),
                StreamResampler::kSincLength);
  }
}

TEST(StreamResampler, attenuates_a_tone_above_the_new_nyquist) {
  // 18 kHz lies above the 16 kHz Nyquist of a 32 kHz output, so it must fall below -60 dB rather
  // than alias back in.
  const Resampled run = resample_tone(48000.0, 32000.0, 18000.0, 40);
  EXPECT_LT(20.0 * std::log10(rms(run.output, 2048) * std::sqrt(2.0)), -60.0);
}

TEST(StreamResampler, refuses_a_wrong_block_shape) {
  auto resampler = StreamResampler::create(48000.0 / 44100.0);
  ASSERT_TRUE(resampler.has_value());
  const std::size_t needed = resampler->needed_input_frames();
  std::vector<float> in(needed), out(StreamResampler::kBlockFrames);

  std::vector<float> small(StreamResampler::kBlockFrames - 1);
  // An output buffer one frame short of a block is refused with OutputTooSmall.
  auto r = resampler->process(in, small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ResampleError::Kind::OutputTooSmall);

  std::vector<float> short_in(needed - 1);
  r = resampler->process(short_in, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ResampleError::Kind::WrongInputLength);

  // A refused block leaves the state untouched.
  EXPECT_EQ(resampler->needed_input_frames(), needed);
  // The same resampler still accepts a correctly shaped block afterwards.
  EXPECT_TRUE(resampler->process(in, out).has_value());
}

}  // namespace
}  // namespace orvel::recording
