// A recording end to end on the real program: started and stopped from the page, tones on the
// test server's microphone and speakers, and the final Ogg Opus file beside its side file.
#include "program_session.h"
#include "support/command_output.h"
#include "support/pulse_fixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Decoded by ffmpeg to mono float at kTestRate.
std::vector<float> decode(const fs::path& file) {
  const std::string raw = run_command("ffmpeg -v error -i '" + file.string() + "' -f f32le -ac 1 -ar " +
                                         std::to_string(kTestRate) + " -").output;
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

// The share of 100 ms windows in which the tone is heard. A late or shifted side breaks the tone's
// phase, which a single measurement over the whole stretch would count as a weaker tone.
double share_heard(const std::vector<float>& samples, double frequency_hz) {
  const std::size_t window = kTestRate / 10;
  std::size_t windows = 0, heard = 0;
  for (std::size_t at = 0; at + window <= samples.size(); at += window, ++windows) {
    const std::vector<float> part(samples.begin() + at, samples.begin() + at + window);
    if (tone_amplitude(part, frequency_hz) > 0.05) ++heard;
  }
  return windows ? static_cast<double>(heard) / windows : 0;
}

using Recording = ProgramSession;

TEST_F(Recording, a_recording_started_and_stopped_in_the_page_becomes_an_opus_file_of_its_length) {
  TonePlayer speakers("speakers", 880.0, 0.5f, 20s);
  const auto asked = std::chrono::steady_clock::now();
  const auto started = start_recording();
  ASSERT_EQ(started, nullptr) << started.dump();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  const auto stop_sent = std::chrono::steady_clock::now();
  const auto stopped = session_->execute_async("window.__ORVEL__.invoke('stop_recording')");
  const auto ended = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(stop_sent - began).count();
  const double seconds_with_start = std::chrono::duration<double>(ended - asked).count();
  ASSERT_EQ(stopped, nullptr) << stopped.dump();

  ASSERT_TRUE(wait_for_event("recording-normalized"));
  const auto normalized = events("recording-normalized");
  ASSERT_EQ(normalized.size(), 1u) << normalized.dump();
  EXPECT_EQ(normalized[0]["success"], true) << normalized.dump();
  const std::string filename = normalized[0]["filename"].get<std::string>();
  ASSERT_TRUE(filename.ends_with(".opus")) << filename;
  const std::string stem = filename.substr(0, filename.size() - 5);

  // Only the final file and its side file are left.
  const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "com.orvelhq.orvel-recorder/Recordings";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{filename, stem + ".orvel-recording.json"}));
  std::ifstream side(folder / (stem + ".orvel-recording.json"));
  const auto metadata = nlohmann::json::parse(side, nullptr, false);
  EXPECT_EQ(metadata.value("temporary", true), false) << metadata.dump();

  const std::string duration = run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                              (folder / filename).string() + "'").output;
  ASSERT_FALSE(duration.empty());
  // The file is as long as the recording ran, from the start's arrival to the stop's (silence where
  // a device had not delivered yet): at least from the start's answer to the stop's sending, at
  // most from asking to start to the stop's answer, give or take the last Opus frame.
  constexpr double kOpusFrame = 0.02;
  EXPECT_LE(std::stod(duration), seconds_with_start + kOpusFrame) << duration;
  EXPECT_GE(std::stod(duration), seconds - kOpusFrame) << duration;

  // Both sides reach the mix: the microphone's 440 Hz and the speakers' 880 Hz.
  const auto samples = decode(folder / filename);
  ASSERT_GT(samples.size(), kTestRate);
  const std::vector<float> middle(samples.begin() + samples.size() / 4, samples.end() - samples.size() / 4);
  EXPECT_GE(share_heard(middle, 440.0), 0.5);
  EXPECT_GE(share_heard(middle, 880.0), 0.5);
}

}  // namespace
}  // namespace orvel::test
