/*
 * Tests the spectrum meter in three parts. spectrum_band_bins maps kSpectrumBands logarithmically
 * spaced bands onto bins of a 1024-point transform for a given sample rate. spectrum_band_value
 * maps a band's peak magnitude onto 0..1 over a 72 dB range. SpectrumAnalyzer analyses the newest
 * 1024 samples of a block, zero-padding shorter blocks, and returns one value per band. Analysers
 * made with sharing_plan_with must give bit-identical results to analysers used alone. Edge cases
 * covered are empty and silent blocks, single impulses, NaN samples and a rate of zero.
 */
#include "audio/recording/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace orvel::recording {
namespace {

std::vector<float> sine(std::size_t n, double frequency, double rate, double amplitude = 1.0) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return x;
}

std::size_t loudest_band(const SpectrumBands& bands) {
  // Returns the index of the largest band; max_element picks the first one on ties.
  return static_cast<std::size_t>(std::max_element(bands.begin(), bands.end()) - bands.begin());
}

TEST(SpectrumBandLayout, at_48k_starts_at_the_first_bin_and_leaves_out_dc_and_nyquist) {
  // At 48 kHz a bin is 48000 / 1024 = 46.875 Hz wide, so the lowest bands are narrower than a bin
  // and several of them map to bin 1.
  const auto bands = spectrum_band_bins(48000);
  EXPECT_EQ(bands[0].first, 1u);
  EXPECT_EQ(bands[0].end, 2u);
  EXPECT_EQ(bands[1].first, 1u);
  EXPECT_EQ(bands[1].end, 2u);
  EXPECT_EQ(bands[23].first, 394u);
  // end is exclusive, and 512 is the Nyquist bin of the 1024-point transform, so the top band
  // stops just below it.
  EXPECT_EQ(bands[23].end, 512u);
  // Bands may share a first bin, but each covers at least one bin and their starts never move
  // backwards.
  for (std::size_t i = 1; i < kSpectrumBands; ++i) {
    EXPECT_GE(bands[i].first, bands[i - 1].first) << i;
    EXPECT_GT(bands[i].end, bands[i].first) << i;
  }
}

TEST(SpectrumBandLayout, at_16k_starts_at_the_20_hz_floor) {
  // b = 15.625 Hz, L = 20 Hz, q = 400: band 0 is 20..25.7 Hz, bin 1 only.
  const auto bands = spectrum_band_bins(16000);
  EXPECT_EQ(bands[0].first, 1u);
  EXPECT_EQ(bands[0].end, 2u);
  EXPECT_EQ(bands[23].end, 512u);
  // Band 23 starts at 20 * 400^(23/24) = 6234 Hz, bin 398.
  EXPECT_EQ(bands[23].first, 398u);
}

TEST(SpectrumBandValue, maps_the_72_db_range_onto_zero_to_one) {
  struct Case {
    float peak, value;
  };
  // A peak of 1024 is the 0 dB reference and anything louder clamps to 1. 1024 / 3981.0717 lies 72
  // dB down and maps to 0, and a peak 24 dB down gives (72 - 24) / 72 = 2/3. Infinity clamps to 1
  // rather than becoming NaN.
  for (const Case c : {Case{0.0f, 0.0f}, Case{1024.0f, 1.0f}, Case{4096.0f, 1.0f}, Case{1024.0f / 3981.0717f, 0.0f},
                       Case{1024.0f * 0.063095734f, 2.0f / 3.0f}, Case{std::numeric_limits<float>::infinity(), 1.0f}}) {
    EXPECT_NEAR(spectrum_band_value(c.peak), c.value, 1e-5) << c.peak;
  }
  // The result is exactly 1 at the reference, not merely near it.
  EXPECT_EQ(spectrum_band_value(1024.0f), 1.0f);
}

TEST(SpectrumAnalyzer, silence_and_empty_blocks_give_zeros) {
  SpectrumAnalyzer analyzer(48000);
  // Lengths from empty to four windows all give zeros, so an empty block is not an error.
  for (std::size_t n : {0u, 1u, 480u, 1024u, 4096u}) {
    const auto bands = analyzer.analyze(std::vector<float>(n, 0.0f));
    ASSERT_TRUE(bands.has_value());
    for (float v : *bands) EXPECT_EQ(v, 0.0f) << n;
  }
}

TEST(SpectrumAnalyzer, one_sound_sample_among_silence_is_analysed) {
  SpectrumAnalyzer analyzer(48000);
  // {block size, the sample that sounds}: inside the newest 1024 samples, whatever lies before them.
  for (auto [size, at] : {std::pair<std::size_t, std::size_t>{1024, 512}, {2048, 1536}, {300, 299}}) {
    std::vector<float> block(size, 0.0f);
    block[at] = 1.0f;
    const auto bands = analyzer.analyze(block);
    ASSERT_TRUE(bands.has_value());
    EXPECT_GT((*bands)[loudest_band(*bands)], 0.0f) << size;
  }
}

TEST(SpectrumAnalyzer, places_a_tone_in_its_band) {
  SpectrumAnalyzer analyzer(48000);
  const auto bands = analyzer.analyze(sine(1024, 1031.25, 48000.0));  // exactly bin 22
  ASSERT_TRUE(bands.has_value());
  const auto layout = spectrum_band_bins(48000);
  const std::size_t band = loudest_band(*bands);
  // The loudest band's bin range must contain bin 22.
  EXPECT_LE(layout[band].first, 22u);
  EXPECT_GT(layout[band].end, 22u);
  // Hann-windowed full-scale sine: |X| = 1023 / 4, about -12 dB below the 1024 reference.
  EXPECT_NEAR((*bands)[band], (72.0f + 20.0f * std::log10(1023.0f / 4.0f / 1024.0f)) / 72.0f, 0.01f);
  // Band 0 lies far below the tone and must stay low; the Hann window keeps leakage from reaching
  // it.
  EXPECT_LT((*bands)[0], 0.4f);
}

TEST(SpectrumAnalyzer, a_long_block_is_analysed_on_its_newest_samples) {
  SpectrumAnalyzer analyzer(48000);
  std::vector<float> block = sine(1024, 1031.25, 48000.0);
  block.insert(block.end(), 1024, 0.0f);
  const auto bands = analyzer.analyze(block);
  ASSERT_TRUE(bands.has_value());
  // The tone fills the older first half, so the newest 1024 samples are silent and every band is
  // exactly zero.
  for (float v : *bands) EXPECT_EQ(v, 0.0f);

  // Reversed, the tone comes last and is the part analysed.
  const auto tone_last = analyzer.analyze(std::vector<float>(block.rbegin(), block.rend()));
  ASSERT_TRUE(tone_last.has_value());
  EXPECT_GT((*tone_last)[loudest_band(*tone_last)], 0.8f);
}

TEST(SpectrumAnalyzer, a_short_block_is_zero_padded) {
  SpectrumAnalyzer analyzer(48000);
  const auto bands = analyzer.analyze(sine(480, 6000.0, 48000.0));
  ASSERT_TRUE(bands.has_value());
  const auto layout = spectrum_band_bins(48000);
  const std::size_t band = loudest_band(*bands);
  // 6000 Hz is bin 128; the shorter window only spreads it.
  EXPECT_LE(layout[band].first, 129u);
  EXPECT_GE(layout[band].end, 128u);
  for (float v : *bands) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST(SpectrumAnalyzer, analysers_that_share_a_plan_give_what_each_would_alone) {
  SpectrumAnalyzer first(48000);
  SpectrumAnalyzer second = SpectrumAnalyzer::sharing_plan_with(first);
  // Mixed lengths, a quiet tone and silence exercise both the padding and the truncation paths on
  // the shared plan.
  const std::vector<std::vector<float>> blocks = {sine(1024, 1031.25, 48000.0), sine(480, 6000.0, 48000.0),
                                                  sine(2048, 200.0, 48000.0, 0.1), std::vector<float>(300, 0.0f)};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    SpectrumAnalyzer alone(48000);
    const auto expected = alone.analyze(blocks[i]);
    // Alternating between the two analysers interleaves their use of the shared plan, and each
    // result must match its lone counterpart exactly.
    const auto shared = (i % 2 == 0 ? first : second).analyze(blocks[i]);
    ASSERT_TRUE(expected.has_value() && shared.has_value());
    EXPECT_EQ(*shared, *expected) << i;
  }
}

TEST(SpectrumAnalyzer, nan_samples_do_not_make_bands_nan) {
  SpectrumAnalyzer analyzer(48000);
  std::vector<float> block = sine(1024, 1000.0, 48000.0);
  block[700] = std::numeric_limits<float>::quiet_NaN();
  const auto bands = analyzer.analyze(block);
  ASSERT_TRUE(bands.has_value());
  // A single NaN must not spread through the transform into any band.
  for (float v : *bands) EXPECT_FALSE(std::isnan(v));
}

TEST(SpectrumAnalyzer, rate_zero_gives_zeros) {
  // A rate of zero yields an all-zero result instead of an error.
  SpectrumAnalyzer analyzer(0);
  const auto bands = analyzer.analyze(sine(1024, 1000.0, 48000.0));
  ASSERT_TRUE(bands.has_value());
  for (float v : *bands) EXPECT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace orvel::recording
