// Evens out the two sides of a finished recording's stem WAV (channel 0: microphones, channel 1:
// what the computer played) and mixes them into one mono channel. Everything streams through
// fixed blocks, so memory does not grow with the recording's length.
#pragma once

#include "audio/recording/loudness.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvel::recording {

inline constexpr double kRebalanceThresholdLu = 1.0;
inline constexpr double kRebalanceCeilingDb = 6.0;

struct StemLoudness {
  std::uint32_t sample_rate = 0;
  std::optional<double> input;   // LUFS, when usable
  std::optional<double> output;  // LUFS, when usable
};

struct RebalanceGains {
  float input = 1.0f;
  float output = 1.0f;
  bool operator==(const RebalanceGains&) const = default;
};

// Integrated loudness of each stem, in one pass over the file.
std::expected<StemLoudness, std::string> analyze_stem_loudness(const std::filesystem::path& stem_wav);

// Raises the quieter stem toward the louder one by at most 6 dB, and only when they differ by at
// least 1 LU; both gains are 1 when either stem has no usable loudness.
RebalanceGains rebalance_gains(std::optional<double> input_lufs, std::optional<double> output_lufs);

// One mono sample from one stem frame, in single precision; tanh only where both sides sound.
std::int16_t mix_stem_frame(std::int16_t input, std::int16_t output, float input_gain, float output_gain);

// Writes the balanced mono intermediate (one channel, the stem's rate, 16-bit PCM) and measures
// it on the way: the same figures as measuring the finished file, without reading it again.
std::expected<MonoLoudness, std::string> render_balanced_mono(const std::filesystem::path& stem_wav,
                                                              const std::filesystem::path& balanced_wav,
                                                              RebalanceGains gains);

}  // namespace orvel::recording
