// An independent player that follows RFC 7845 (opusdec) plays the Opus files we write at exactly
// the source's length, whatever the source's rate.
#include "audio/recording/opus_encoder.h"
#include "support/command_output.h"
#include "support/temp_home.h"
#include "unit/recording/wav_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel::recording {
namespace {

TEST(OpusPlayer, plays_the_source_length_exactly) {
  const auto dir = orvel::test::make_temp_dir("opus");
  for (const std::uint32_t rate : {48000u, 44100u, 16000u}) {
    SCOPED_TRACE(rate);
    const auto samples = test::sine(rate, 440, 0.5, 2.3);
    const auto source = dir / ("src" + std::to_string(rate) + ".wav");
    const auto target = dir / ("out" + std::to_string(rate) + ".opus");
    const auto played = dir / ("played" + std::to_string(rate) + ".wav");
    test::write_wav(source, {1, rate}, samples);
    ASSERT_TRUE(encode_opus_file(source, target, 1.0f));
    const auto [status, output] = orvel::test::run_command("opusdec --quiet --rate 48000 '" + target.string() +
                                                           "' '" + played.string() + "' 2>&1");
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(test::read_wav(played).size(), resampled_length(samples.size(), rate));
  }
}

}  // namespace
}  // namespace orvel::recording
