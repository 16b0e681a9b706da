// The tone measure the recording tests judge a stem's loopback by: a sine whose phase jumps (the
// stem's join after a pause, time the server skipped) is still the sine it was.
#include "support/pulse_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace orvel::test {
namespace {

// A second of a 1 kHz sine at 0.5, its phase turned half a cycle at each of `jumps` (seconds), and
// silent from `silent_from` on.
std::vector<float> sine(std::vector<double> jumps, double silent_from = 1.0) {
  std::vector<float> samples(kTestRate);
  double phase = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double at = static_cast<double>(i) / kTestRate;
    for (double jump : jumps) {
      if (i == static_cast<std::size_t>(jump * kTestRate)) phase += std::numbers::pi;
    }
    if (at < silent_from) samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * at + phase));
  }
  return samples;
}

TEST(ToneAmplitude, a_sine_whose_phase_jumps_keeps_its_steady_amplitude) {
  const auto jumped = sine({0.5});
  EXPECT_LT(tone_amplitude(jumped, 1000), 0.05);  // the halves cancel in one sum
  EXPECT_NEAR(steady_tone_amplitude(jumped, 1000), 0.5, 0.01);
  EXPECT_NEAR(steady_tone_amplitude(sine({0.13, 0.41, 0.77}), 1000), 0.5, 0.01);
  // Mostly silent is silent.
  EXPECT_LT(steady_tone_amplitude(sine({}, 0.3), 1000), 0.01);
}

}  // namespace
}  // namespace orvel::test
