/*
 * Runs the whole end-of-recording pipeline against a headless app and checks, through the events
 * it records, what the user is told and which files remain. The fixture writes the side file
 * marked temporary and registers the stem as processing. Each run must end with the side file
 * marked final and the stem released, whether it succeeds or fails. Two-channel recordings are
 * rebalanced into one channel before the mono result is kept as WAV or encoded to Opus. Events are
 * compared as their name plus the dumped JSON payload, so key order and escaping in the expected
 * strings matter.
 */
#include "audio/recording/post_processing.h"

#include "audio/recording/loudness.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/recording_state.h"
#include "shell/headless_app.h"

#include "support/temp_home.h"
#include "wav_fixtures.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvel::recording {
namespace {

namespace fs = std::filesystem;
using test::interleave;
using test::read_wav;
using test::sine;
using test::write_wav;

// One recording in a folder of its own, with its side file and its stem marked as processing.
class PostProcessing : public testing::Test {
 protected:
  // Tests with several cases call this again per case to restore the side file and the processing
  // mark that the previous run cleared.
  void SetUp() override {
    app_.manage_new<recording::RecordingProcessingState>();
    (*app_.try_state<recording::RecordingProcessingState>()->lock())->stems.insert(kStem);
    // Schema version 1, author offline, a fixed start time, and temporary set.
    ASSERT_TRUE(write_recording_metadata(folder_, kStem, {1, "offline", 1700000000000, true}));
  }

  PostProcessingJob job(OutputFormat format) {
    // The source is always call.wav in the folder, whichever output format is asked for.
    return {&app_, folder_, kStem, folder_ / "call.wav", format};
  }

  // The events of the run as "name payload", payloads as the interface receives them.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // dump() gives compact JSON, so expected payloads are built as JSON objects and dumped the
    // same way.
    for (const auto& e : app_.events()) out.push_back(e.event + " " + e.payload.dump());
    return out;
  }

  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder_)) out.insert(entry.path().filename().string());
    return out;
  }

  // The pipeline's final bookkeeping: the side file reads back as not temporary with its start
  // time intact, and the stem is no longer marked as processing.
  void expect_side_file_final() {
    std::ifstream in(recording_metadata_path(folder_, kStem), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto metadata = deserialize_recording_metadata(text);
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_FALSE(metadata->temporary);
    EXPECT_EQ(metadata->call_started_at, 1700000000000);
    EXPECT_FALSE((*app_.try_state<recording::RecordingProcessingState>()->lock())->stems.contains(kStem));
  }

  static constexpr const char* kStem = "call";
  shell::HeadlessApp app_;
  // A fresh temporary directory for each test object.
  fs::path folder_ = orvel::test::make_temp_dir();
};

std::string started() { return R"(recording-normalization-started {"filename":"call.wav"})"; }
std::string line(const std::string& level, const std::string& message) {
  return "send-logs " + nlohmann::json({{"level", level}, {"message", message}}).dump();
}
// ordered_json keeps message ahead of level instead of sorting the keys, so the expected text has
// that order.
std::string notice(const std::string& message) {
  return "send-error " + nlohmann::ordered_json({{"message", message}, {"level", "error"}}).dump();
}
std::string failed(const std::string& error) {
  // Plain json sorts keys, so the dump reads error, filename, success.
  return "recording-normalized " + nlohmann::json({{"error", error}, {"filename", "call.wav"}, {"success", false}}).dump();
}

TEST_F(PostProcessing, turns_each_kind_of_recording_into_its_final_file) {
  struct Case {
    std::uint16_t channels;
    OutputFormat format;
    std::string final_name;
    bool rebalanced;
  };
  const Case cases[] = {
      {2, OutputFormat::Opus, "call.opus", true},
      {2, OutputFormat::Wav, "call.wav", true},
      {1, OutputFormat::Opus, "call.opus", false},
      {1, OutputFormat::Wav, "call.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels to " << c.final_name);
    // Restores the side file and the processing mark that the previous case cleared.
    SetUp();
    app_.clear_events();
    // Input about -33 LUFS, output about -23 LUFS: the input is raised by the 6 dB ceiling.
    const auto input = sine(48000, 440, 0.0316, 3);
    const auto output = sine(48000, 660, 0.1, 3);
    // Two channels carry input and output interleaved; one channel is the input alone.
    write_wav(folder_ / "call.wav", {c.channels, 48000}, c.channels == 2 ? interleave(input, output) : input);

    post_process_recording(job(c.format));

    std::vector<std::string> expected = {started()};
    // 1.995 is 10^(6/20), the 6 dB ceiling applied to the quieter input, while the output stays at
    // 1.
    if (c.rebalanced)
      expected.push_back(line("info", "Applying end-of-recording stem rebalance for 'call' at 48000 Hz "
                                      "(input gain 1.995, output gain 1.000)"));
    expected.push_back(line("info", c.format == OutputFormat::Opus
                                        ? "Recording normalized and encoded to Opus for file: call"
                                        : "Recording normalized and saved as WAV for file: call"));
    expected.push_back("recording-normalized " +
                       nlohmann::json({{"filename", c.final_name}, {"success", true}}).dump());
    EXPECT_EQ(events(), expected);
    // Only the final file and the side file remain: every intermediate has been removed.
    EXPECT_EQ(files(), (std::set<std::string>{c.final_name, "call.orvel-recording.json"}));
    expect_side_file_final();

    if (c.format == OutputFormat::Wav) {
      WavFormat format;
      // The WAV result is mono with as many samples as one channel of the source.
      const auto mono = read_wav(folder_ / "call.wav", &format);
      EXPECT_EQ(format.channels, 1);
      EXPECT_EQ(mono.size(), input.size());
      const auto loudness = measure_mono_loudness(folder_ / "call.wav");
      ASSERT_TRUE(loudness);
      EXPECT_NEAR(loudness->integrated_lufs, -16.0, 0.5);
    }
    // Removed so the next case starts with only the side file.
    fs::remove(folder_ / c.final_name);
  }
}

TEST_F(PostProcessing, reports_each_failure_once_to_the_user_and_leaves_the_recording) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    OutputFormat format;
    std::string error;
    std::string kept;  // what the notice says is left of the recording
    std::set<std::string> files_after;
  };
  // Paths of the intermediates the pipeline uses for a stem named call.
  const std::string balanced = (folder_ / "call.processing.balanced.tmp.wav").string();
  const std::string temp_opus = (folder_ / "call.processing.tmp.opus").string();
  // In the first case call.wav is never written, so opening fails and the stale balanced
  // intermediate is left where it is.
  const std::vector<Case> cases = {
      {"missing stem: nothing is deleted",
       [&] { write_wav(balanced, {1, 48000}, {1}); }, OutputFormat::Opus,
       "Failed to open WAV for post-processing: No such file or directory", "",
       {"call.processing.balanced.tmp.wav", "call.orvel-recording.json"}},
      {"odd sample count: the intermediate goes",
       [&] {
         // 2001 interleaved samples leave the last two-channel frame with only one sample.
         write_wav(folder_ / "call.wav", {2, 48000}, std::vector<std::int16_t>(2001, 5));
         // A leftover balanced intermediate, which this failure removes.
         write_wav(balanced, {1, 48000}, {1});
       },
       OutputFormat::Wav, "Temporary stem WAV ended mid-frame", " The recording is kept as recorded (two-channel WAV).",
       {"call.wav", "call.orvel-recording.json"}},
      {"three channels",
       [&] { write_wav(folder_ / "call.wav", {3, 48000}, std::vector<std::int16_t>(30, 5)); }, OutputFormat::Opus,
       "Unsupported temporary WAV channel count for 'call': 3", " The recording is kept as recorded (3-channel WAV).",
       {"call.wav", "call.orvel-recording.json"}},
      {"a partial Opus output that cannot be removed",
       [&] {
         write_wav(folder_ / "call.wav", {1, 48000}, sine(48000, 440, 0.1, 0.2));
         // A non-empty directory at the temporary Opus path blocks creating the output and also
         // removing it afterwards, so both failures are joined in one message.
         fs::create_directories(fs::path(temp_opus) / "in-the-way");
       },
       OutputFormat::Opus,
       "Failed to create Opus output file: Is a directory. Also failed to remove partial Opus output: "
       "Failed to remove partial Opus file '" + temp_opus + "': Directory not empty",
       " The recording is kept as recorded (one-channel WAV).",
       {"call.wav", "call.processing.tmp.opus", "call.orvel-recording.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder so that no case sees another case's files.
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    SetUp();
    app_.clear_events();
    c.prepare();

    post_process_recording(job(c.format));

    // One notice for the user, the recording named and the cause in words.
    EXPECT_EQ(events(), (std::vector<std::string>{
                            started(), notice("Recording 'call.wav' could not be processed: " + c.error + "." + c.kept),
                            failed(c.error)}));
    EXPECT_EQ(files(), c.files_after);
    // Even a failed run must finalise the side file and free the stem.
    expect_side_file_final();
  }
}

TEST_F(PostProcessing, a_failure_that_also_cannot_clear_the_side_file_says_both) {
  // With no recording and no side file, the open failure comes first and the metadata failure is
  // appended after "Also".
  fs::remove(recording_metadata_path(folder_, kStem));
  post_process_recording(job(OutputFormat::Wav));
  const auto all = app_.events_named("recording-normalized");
  ASSERT_EQ(all.size(), 1u);
  const std::string error = all[0].payload.at("error");
  EXPECT_TRUE(error.starts_with("Failed to open WAV for post-processing: No such file or directory. "
                                "Also failed to clear temporary metadata: Failed to read recording metadata '"))
      << error;
  // The stem is freed even though clearing the side file failed.
  EXPECT_FALSE((*app_.try_state<recording::RecordingProcessingState>()->lock())->stems.contains(kStem));
}

TEST_F(PostProcessing, runs_on_its_own_thread_and_warns_when_the_side_file_is_gone) {
  write_wav(folder_ / "call.wav", {1, 44100}, sine(44100, 440, 0.1, 1));
  fs::remove(recording_metadata_path(folder_, kStem));
  // The job runs on a separate thread; join waits for it, so every event below has already been
  // recorded.
  auto handle = spawn_post_processing(job(OutputFormat::Opus));
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(std::move(*handle).join());

  const auto lines = app_.events_named("send-logs");
  // The info line about the encoding comes first, then the warning about the side file.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].payload.at("level"), "warn");
  EXPECT_TRUE(lines[1].payload.at("message").get<std::string>().starts_with(
      "Failed to clear temporary metadata for recording 'call': Failed to read recording metadata '"));
  // A missing side file only adds a warning: the recording still reports success.
  ASSERT_EQ(app_.events_named("recording-normalized").size(), 1u);
  EXPECT_EQ(app_.events_named("recording-normalized")[0].payload,
            nlohmann::json({{"filename", "call.opus"}, {"success", true}}));
  // No side file is recreated, and the 44.1 kHz source WAV is gone once it has been encoded.
  EXPECT_EQ(files(), (std::set<std::string>{"call.opus"}));
}

}  // namespace
}  // namespace orvel::recording
