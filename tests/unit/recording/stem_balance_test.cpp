/*
 * Tests the loudness pipeline for a two-channel stem whose two sides are input and output.
 * analyze_stem_loudness measures each side's integrated loudness and drops any side too quiet to
 * use. rebalance_gains turns those loudnesses into per-side gains, and render_balanced_mono mixes
 * every frame through mix_stem_frame into a mono WAV while measuring it. normalization_gain and
 * write_normalized_wav then bring that file towards -16 LUFS without exceeding -1 dBTP. The mix is
 * checked sample by sample, including its four-lane tanh, and the error texts for malformed stems
 * are compared exactly.
 */
#include "audio/recording/final_output.h"
#include "audio/recording/loudness.h"
#include "audio/recording/stem_balance.h"
#include "audio/recording/tanh4.h"

#include "support/temp_home.h"
#include "wav_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace orvel::recording {
namespace {

using test::interleave;
using test::read_wav;
using test::sine;
using test::write_wav;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(RebalanceGains, raise_the_quieter_stem_by_its_distance_up_to_6_db) {
  struct Case {
    std::optional<double> input, output;
    float input_gain, output_gain;
  };
  // These are 1 dB and 6 dB as linear amplitude gains, 10^(dB/20).
  const float db1 = std::pow(10.0f, 0.05f);
  const float db6 = std::pow(10.0f, 0.3f);
  const Case cases[] = {
      {-30, -20, db6, 1},        // 10 LU apart: capped at 6 dB
      {-20, -26, 1, db6},        // exactly 6
      {-20.5, -20, 1, 1},        // under the 1 LU threshold
      {-21, -20, db1, 1},        // exactly at the threshold
      {-40, -40, 1, 1},          // equal
      {std::nullopt, -20, 1, 1}, // a silent or too quiet side leaves both alone
      {-20, std::nullopt, 1, 1},
      {std::nullopt, std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input.value_or(-999) << " / " << c.output.value_or(-999));
    // In every case only the quieter side is raised; the louder side stays at exactly 1.
    const auto gains = rebalance_gains(c.input, c.output);
    EXPECT_FLOAT_EQ(gains.input, c.input_gain);
    EXPECT_FLOAT_EQ(gains.output, c.output_gain);
  }
  // -30 against -20 hits the cap, which is 10^(6/20) ≈ 1.9953.
  EXPECT_NEAR(rebalance_gains(-30, -20).input, 1.9953, 1e-4);
}

TEST(MixStemFrame, follows_the_single_precision_mix_rules) {
  struct Case {
    std::int16_t input, output;
    float input_gain, output_gain;
    std::int16_t expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rules these cases show: when both sides are nonzero, their sum over 32767 goes through
  // tanh and is scaled back. When one side is silent, the scaled sample is clipped to the int16
  // range instead. Rounding is half away from zero, and a NaN gain yields 0.
  const Case cases[] = {
      {0, 0, 5, 5, 0},
      {32767, 32767, 1, 1, 31588},       // both sound: round(tanh(2) × 32767)
      {32767, 0, 1, 1, 32767},           // one side: linear
      {16384, 0, 2, 1, 32767},           // clipped, not tanh-shaped
      {-32768, 0, 1, 1, -32768},
      {0, -20000, 1, 2, -32768},         // clipped below
      {1000, 0, 1.5f, 1, 1500},
      {0, 3, 1, 0.5f, 2},                // 1.5 rounds away from zero
      {0, -3, 1, 0.5f, -2},
      {100, -100, 1, 1, 0},              // tanh(0)
      {10000, 10000, 1, 1, static_cast<std::int16_t>(std::lround(std::tanh(20000.0f / 32767.0f) * 32767.0f))},
      {1000, 0, nan, 1, 0},              // NaN gives silence
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << ", " << c.output << " × " << c.input_gain << ", " << c.output_gain);
    EXPECT_EQ(mix_stem_frame(c.input, c.output, c.input_gain, c.output_gain), c.expected);
  }
}

// The mix's tanh works four lanes at a time: each lane is its own value, within 2 ulp of tanh
// (the C library's scalar tanhf promises no better), and odd about zero.
TEST(MixStemFrame, tanh_of_four_lanes_is_each_lanes_tanh) {
  for (int step = -4000; step <= 4000; step += 4) {
    // The lanes cover different ranges. Two span ±10 in steps of 0.01, one spans ±1 negated in
    // steps of 0.001, and one stays within ±0.1 near zero.
    const Float4 x{step / 400.0f, (step + 1) / 400.0f, -(step + 2) / 4000.0f, (step + 3) / 40000.0f};
    const Float4 y = tanh4(x);
    const Float4 mirrored = tanh4(-x);
    for (int lane = 0; lane < 4; ++lane) {
      const double exact = std::tanh(static_cast<double>(x[lane]));
      // This is one ulp at the magnitude of the exact result, taken upward; the allowed error is
      // twice that.
      const float ulp = std::nextafter(static_cast<float>(std::fabs(exact)), 2.0f) - static_cast<float>(std::fabs(exact));
      ASSERT_LE(std::fabs(y[lane] - exact), 2.0 * ulp) << "tanh(" << x[lane] << ")";
      // Odd symmetry must hold exactly, with no tolerance.
      ASSERT_EQ(mirrored[lane], -y[lane]) << "tanh(" << x[lane] << ")";
    }
  }
}

TEST(NormalizationGain, aims_at_minus_16_lufs_unless_the_peak_ceiling_decides) {
  struct Case {
    double lufs, dbtp, expected;
  };
  // The gain is the smaller of the loudness term, -16 minus LUFS, and the peak term, -1 minus
  // dBTP, in dB. For example, -30 LUFS at -3 dBTP gives min(+14, +2) = +2 dB.
  const Case cases[] = {
      {-20, -6, std::pow(10.0, 4 / 20.0)},     // loudness decides: +4 dB
      {-10, -2, std::pow(10.0, -6 / 20.0)},    // lowers too
      {-30, -3, std::pow(10.0, 2 / 20.0)},     // the peak limits +14 dB to +2 dB
      {-kInf, -300, std::pow(10.0, 299 / 20.0)},  // silence: the peak term
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lufs << " LUFS, " << c.dbtp << " dBTP");
    EXPECT_NEAR(normalization_gain(c.lufs, c.dbtp) / c.expected, 1.0, 1e-6);
  }
  // The result is a float equal to 10^0.2 exactly, so +4 dB is computed without drift.
  EXPECT_EQ(normalization_gain(-20, -6), std::pow(10.0f, 0.2f));
}

TEST(Loudness, a_minus_23_lufs_tone_is_brought_to_minus_16_lufs_under_the_peak_ceiling) {
  const auto dir = orvel::test::make_temp_dir();
  struct Case {
    std::string name;
    std::vector<std::int16_t> samples;
    std::uint32_t rate;
  };
  // 1 kHz at amplitude 0.1 measures about -23 LUFS; the clicks have a peak far above their loudness.
  std::vector<std::int16_t> clicks = sine(44100, 1000, 0.01, 10);
  // Every 4410th sample is forced to 30000, one click per tenth of a second at 44.1 kHz.
  for (std::size_t i = 0; i < clicks.size(); i += 4410) clicks[i] = 30000;
  const std::vector<Case> cases = {
      {"tone 48k", sine(48000, 1000, 0.1, 10), 48000},
      {"tone 16k", sine(16000, 1000, 0.1, 10), 16000},
      {"clicks 44.1k", clicks, 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = dir / (c.name + ".wav");
    write_wav(source, {1, c.rate}, c.samples);
    const auto before = measure_mono_loudness(source);
    ASSERT_TRUE(before) << before.error();
    if (c.name.starts_with("tone")) {
      EXPECT_NEAR(before->integrated_lufs, -23.0, 0.2);
    }
    // The gain comes from the measurement of the source and is applied by rewriting the file, then
    // checked by measuring again.
    const float gain = normalization_gain(before->integrated_lufs, before->true_peak_dbtp);

    const auto normalized = dir / (c.name + ".normalized.wav");
    ASSERT_TRUE(write_normalized_wav(source, normalized, gain));
    const auto after = measure_mono_loudness(normalized);
    ASSERT_TRUE(after) << after.error();
    EXPECT_LE(after->true_peak_dbtp, -1.0 + 0.01);  // 16-bit rounding may add a hair
    if (c.name.starts_with("tone")) {
      EXPECT_NEAR(after->integrated_lufs, -16.0, 0.5);
    } else {
      EXPECT_LT(after->integrated_lufs, -16.0);  // the peak held it back
      // The clicks sit at the ceiling, which shows the peak term chose the gain.
      EXPECT_NEAR(after->true_peak_dbtp, -1.0, 0.1);
    }
  }
}

TEST(Loudness, silence_measures_minus_infinity_and_the_peak_floor) {
  const auto path = orvel::test::make_temp_dir() / "silence.wav";
  write_wav(path, {1, 48000}, std::vector<std::int16_t>(48000, 0));
  const auto measured = measure_mono_loudness(path);
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->integrated_lufs, -kInf);
  // Loudness is -infinity, but the true peak is reported at a -300 dBTP floor. That keeps
  // normalization_gain's peak term finite, as its silence case shows.
  EXPECT_EQ(measured->true_peak_dbtp, -300.0);
}

TEST(StemLoudness, measures_each_side_and_drops_unusable_ones) {
  const auto dir = orvel::test::make_temp_dir();
  struct Case {
    std::string name;
    std::vector<std::int16_t> input, output;
    std::optional<double> input_lufs, output_lufs;
  };
  const std::vector<Case> cases = {
      // Amplitude 0.0316 ≈ -33 LUFS, 0.1 ≈ -23 LUFS.
      {"both", sine(48000, 1000, 0.0316, 5), sine(48000, 1000, 0.1, 5), -33.0, -23.0},
      {"silent output", sine(48000, 1000, 0.1, 5), {}, -23.0, std::nullopt},
      {"below the floor", sine(48000, 1000, 0.0003, 5), sine(48000, 1000, 0.1, 5), std::nullopt, -23.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (c.name + ".wav");
    write_wav(path, {2, 48000}, interleave(c.input, c.output));
    const auto loudness = analyze_stem_loudness(path);
    ASSERT_TRUE(loudness) << loudness.error();
    EXPECT_EQ(loudness->sample_rate, 48000u);
    // A side with no usable loudness comes back as nullopt, whether it is silent or below the
    // floor.
    ASSERT_EQ(loudness->input.has_value(), c.input_lufs.has_value());
    ASSERT_EQ(loudness->output.has_value(), c.output_lufs.has_value());
    if (c.input_lufs) {
      EXPECT_NEAR(*loudness->input, *c.input_lufs, 0.2);
    }
    if (c.output_lufs) {
      EXPECT_NEAR(*loudness->output, *c.output_lufs, 0.2);
    }
  }
}

TEST(StemBalance, renders_each_frame_through_the_mix_into_a_mono_file_and_measures_it) {
  const auto dir = orvel::test::make_temp_dir();
  auto input = sine(44100, 300, 0.4, 0.5);
  const auto output = sine(44100, 700, 0.6, 0.3);
  // The extremes, where only one side sounds (the output has ended).
  input.insert(input.end(), {-32768, 32767, 1, -1, 0, 16384});
  const auto stem = dir / "stem.wav";
  write_wav(stem, {2, 44100}, interleave(input, output));
  // The input side is raised by 1.5 and the output side left at unity.
  const RebalanceGains gains{1.5f, 1.0f};
  const auto measured = render_balanced_mono(stem, dir / "mono.wav", gains);
  ASSERT_TRUE(measured) << measured.error();
  // What it measured on the way is what measuring the finished file gives.
  const auto reread = measure_mono_loudness(dir / "mono.wav");
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(measured->integrated_lufs, reread->integrated_lufs);
  EXPECT_EQ(measured->true_peak_dbtp, reread->true_peak_dbtp);

  WavFormat format;
  const auto mono = read_wav(dir / "mono.wav", &format);
  EXPECT_EQ(format.channels, 1);
  EXPECT_EQ(format.sample_rate, 44100u);
  // There is one mono sample per stem frame, and the stem runs as long as the longer input side.
  ASSERT_EQ(mono.size(), input.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    // Past the output's end that side reads as zero, so the appended extremes take the one-sided
    // clipping path.
    const std::int16_t out = i < output.size() ? output[i] : 0;
    // Each frame must equal mix_stem_frame's own result exactly, so the renderer and the per-frame
    // rule cannot drift apart.
    ASSERT_EQ(mono[i], mix_stem_frame(input[i], out, 1.5f, 1.0f)) << "frame " << i;
  }
}

TEST(StemBalance, refuses_stems_that_are_not_whole_two_channel_frames) {
  const auto dir = orvel::test::make_temp_dir();
  // An odd sample count leaves half a frame at the end.
  write_wav(dir / "odd.wav", {2, 48000}, std::vector<std::int16_t>(2 * 5000 + 1, 100));
  write_wav(dir / "mono.wav", {1, 48000}, std::vector<std::int16_t>(10, 100));
  // A rate of 8 Hz, which the loudness analyzer refuses with InvalidSampleRate.
  write_wav(dir / "slow.wav", {1, 8}, std::vector<std::int16_t>(10, 100));

  // Turns a result into its error text, or into a marker on success so that an unexpected success
  // fails the comparison visibly.
  auto error_of = [](const auto& result) { return result ? std::string("(success)") : result.error(); };
  const std::pair<std::string, std::string> cases[] = {
      {error_of(analyze_stem_loudness(dir / "odd.wav")), "Temporary stem WAV ended mid-frame"},
      {error_of(render_balanced_mono(dir / "odd.wav", dir / "out.wav", {})), "Temporary stem WAV ended mid-frame"},
      {error_of(analyze_stem_loudness(dir / "mono.wav")),
       "Expected temporary stem WAV '" + (dir / "mono.wav").string() + "' to have 2 channels, found 1"},
      {error_of(measure_mono_loudness(dir / "odd.wav")),
       "Expected mono WAV '" + (dir / "odd.wav").string() + "' during normalization, found 2 channels"},
      {error_of(measure_mono_loudness(dir / "slow.wav")), "Failed to create EBU R128 analyzer: InvalidSampleRate(8)"},
      {error_of(analyze_stem_loudness(dir / "missing.wav")), "Failed to open WAV for analysis: No such file or directory"},
      {error_of(render_balanced_mono(dir / "missing.wav", dir / "out.wav", {})),
       "Failed to open stem WAV for rendering: No such file or directory"},
  };
  // Messages are compared whole, including the path and the system's error text.
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace orvel::recording
