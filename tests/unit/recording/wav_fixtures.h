// WAV files made in the test, and ways to read them back whole.
#pragma once

#include "audio/recording/wav_reader.h"
#include "audio/recording/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <vector>

namespace orvel::recording::test {

inline void write_wav(const std::filesystem::path& path, WavFormat format, const std::vector<std::int16_t>& samples) {
  auto writer = WavWriter::create(path, format);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_samples(samples));
  ASSERT_TRUE(writer->finalize());
}

// A sine of `amplitude` (full scale 1.0) at `hz`, `seconds` long.
inline std::vector<std::int16_t> sine(std::uint32_t rate, double hz, double amplitude, double seconds) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(
        std::lround(32767.0 * amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
  return out;
}

// Two sides interleaved into stem frames (input, output); the shorter side is padded with zeros.
inline std::vector<std::int16_t> interleave(const std::vector<std::int16_t>& input,
                                            const std::vector<std::int16_t>& output) {
  const std::size_t frames = std::max(input.size(), output.size());
  std::vector<std::int16_t> out;
  out.reserve(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(i < input.size() ? input[i] : 0);
    out.push_back(i < output.size() ? output[i] : 0);
  }
  return out;
}

inline std::vector<std::int16_t> read_wav(const std::filesystem::path& path, WavFormat* format = nullptr) {
  auto reader = WavReader::open(path);
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return {};
  if (format) *format = reader->format();
  std::vector<std::int16_t> out;
  for (;;) {
    auto s = reader->read_sample();
    EXPECT_TRUE(s) << s.error();
    if (!s || !*s) return out;
    out.push_back(**s);
  }
}

}  // namespace orvel::recording::test
