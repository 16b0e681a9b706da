// The library commands through the dispatcher on the headless shell, around a real recording:
// busy while recorded and post-processed, free once the final file is written.
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "deployment.h"
#include "recorder_harness.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvel::library {
namespace {

using namespace std::chrono_literals;
using shell::Json;
constexpr std::string_view kBusy = "Recording is still being post-processed. Please wait and try again.";

class LibraryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::pulse_available()) GTEST_SKIP() << "needs scripts/with-test-services";
    // Post-processing waits for the test, so the busy window is as long as the test needs.
    recording::set_post_processing_launcher([this](recording::PostProcessingJob job) {
      std::lock_guard lock(mutex_);
      held_.push_back(std::move(job));
    });
  }
  void TearDown() override { recording::set_post_processing_launcher(nullptr); }

  std::vector<recording::PostProcessingJob> take_jobs() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, {});
  }

  Json list(shell::HeadlessApp& app) {
    auto answer = test::invoke(app, "get_recordings");
    EXPECT_TRUE(answer.has_value()) << answer.error().dump();
    return answer.value_or(Json::array());
  }

  std::mutex mutex_;
  std::vector<recording::PostProcessingJob> held_;
};

TEST_F(LibraryCommands, a_recording_is_busy_until_post_processing_ends_and_free_afterwards) {
  const std::string mic = fmt::format("lib{}_mic", getpid());
  test::PulseModule source("module-sine-source",
                           fmt::format("source_name={} rate=48000 frequency=440 source_properties=device.description={}",
                                       mic, mic));
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  ASSERT_EQ(test::invoke(app, "refresh_audio_devices"), Json(nullptr));
  ASSERT_EQ(test::invoke(app, "set_selected_device", {{"deviceId", mic}, {"deviceType", "input"}}), Json(nullptr));

  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const std::string stem = test::invoke(app, "status_recording").value()["filename"];
  const std::string wav = stem + ".wav";
  const auto recording = list(app);
  ASSERT_EQ(recording.size(), 1u);
  EXPECT_EQ(recording[0]["filename"], wav);
  EXPECT_EQ(recording[0]["processing"], true);
  // No command touches the file being written, not even the upload and the preview, which take
  // any other existing file as it is.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"upload_recording", {{"filename", wav}, {"apiUrl", deployment::kApiBaseUrl}}},
           {"preview_recording", {{"filename", wav}}},
           {"rename_recording", {{"oldFilename", wav}, {"newFilename", "mine.wav"}}},
           {"delete_recordings", {{"filename", wav}}}})
    EXPECT_EQ(test::invoke(app, command, args), std::unexpected(Json(kBusy))) << command;

  // Half a second of audio in the stem, so post-processing has something to encode.
  ASSERT_TRUE(test::wait_until([&] { return list(app)[0]["size"].get<std::uint64_t>() >= 44 + 48000 * 2 * 2 / 2; }))
      << "the stem does not grow";
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  auto jobs = take_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto processing = list(app);
  ASSERT_EQ(processing.size(), 1u);
  EXPECT_EQ(processing[0]["processing"], true);
  EXPECT_EQ(test::invoke(app, "rename_recording", {{"oldFilename", wav}, {"newFilename", "mine.wav"}}),
            std::unexpected(Json(kBusy)));
  EXPECT_EQ(test::invoke(app, "delete_recordings", {{"filename", wav}}), std::unexpected(Json(kBusy)));
  // The final name does not exist yet and shares the busy stem.
  EXPECT_EQ(test::invoke(app, "preview_recording", {{"filename", stem + ".opus"}}), std::unexpected(Json(kBusy)));

  recording::post_process_recording(std::move(jobs[0]));
  const auto done = list(app);
  ASSERT_FALSE(done.empty());
  for (const auto& entry : done) EXPECT_EQ(entry["processing"], false) << entry.dump();
  const std::string opus = stem + ".opus";
  ASSERT_TRUE(std::ranges::any_of(done, [&](const Json& entry) { return entry["filename"] == opus; })) << done.dump();

  auto preview = test::invoke(app, "preview_recording", {{"filename", opus}});
  ASSERT_TRUE(preview.has_value()) << preview.error().dump();
  EXPECT_EQ((*preview)["mimeType"], "audio/wav");
  ASSERT_EQ(test::invoke(app, "rename_recording", {{"oldFilename", opus}, {"newFilename", "mine.opus"}}),
            Json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(test::recordings_dir() / "mine.orvel-recording.json"));
  ASSERT_EQ(test::invoke(app, "delete_recordings", {{"filename", "mine.opus"}}), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(test::recordings_dir() / "mine.orvel-recording.json"));
}

}  // namespace
}  // namespace orvel::library
