// Quitting at moments around a recording's start and stop, on the headless shell with real
// streams of the test PulseAudio and the real post-processing: the exit finishes the command in
// flight, stops what runs and lets post-processing end, so what is left on disk is whole.
#include "app/dispatcher.h"
#include "app/quit.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/wav_writer.h"
#include "recorder_harness.h"
#include "support/command_output.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <set>
#include <thread>
#include <unistd.h>

namespace orvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The length of a final Opus file as an independent reader sees it, or of a stem read to its end
// (its header must count what it holds); negative when it cannot be read.
double file_seconds(const fs::path& file) {
  double seconds = -1;
  if (file.extension() == ".wav") {
    const StemAudio stem = read_stem_audio(file.stem());
    if (fs::file_size(file) == recording::kWavHeaderBytes + 4 * stem.channels[0].size() && stem.rate)
      seconds = static_cast<double>(stem.channels[0].size()) / stem.rate;
    return seconds;
  }
  return media_seconds(file);
}

// The moment of the quit.
enum class Quit { StartInLane, StartAnswered, StopInLane, ProcessingStarted };

// Records, quits at `quit` and checks what is left.
void quit_and_look(Quit quit, const std::string& mic, const std::string& out) {
  fs::remove_all(recordings_dir());
  shell::HeadlessApp app;
  prepare_recorder(app);
  ASSERT_EQ(invoke(app, "set_selected_device", {{"deviceId", mic}, {"deviceType", "input"}}), Json(nullptr));
  ASSERT_EQ(invoke(app, "set_selected_device", {{"deviceId", out}, {"deviceType", "output"}}), Json(nullptr));
  const bool stopped_by_user = quit == Quit::StopInLane || quit == Quit::ProcessingStarted;
  std::atomic<bool> processing{false};
  app.listen("recording-normalization-started", [&](std::string_view) { processing = true; });

  // A command sent and left in the lane, as the page does when the window goes right after.
  auto send = [&app](const char* command) {
    app.handle_invoke(shell::Invoke{command, Json::object(), std::nullopt, "main"}, [](shell::InvokeResult) {});
  };
  const auto clicked = Clock::now();
  std::optional<Clock::time_point> answered, stop_sent;
  if (quit == Quit::StartInLane) {
    send("start_recording");
  } else {
    ASSERT_EQ(invoke(app, "start_recording"), Json(nullptr));
    answered = Clock::now();
  }
  if (stopped_by_user) {
    std::this_thread::sleep_for(1500ms);
    stop_sent = Clock::now();
    send("stop_recording");
    if (quit == Quit::ProcessingStarted) {
      ASSERT_TRUE(wait_until([&] { return processing.load(); }, kPatience, [] { std::this_thread::sleep_for(1ms); }));
    }
  }
  const auto quit_sent = Clock::now();
  app::finish_recording_before_exit(app);
  const auto finished = Clock::now();

  const auto files = recording_files();
  ASSERT_EQ(files.size(), 2u) << fmt::format("{}", fmt::join(files, ", "));
  const auto side_name =
      std::ranges::find_if(files, [&](const std::string& name) { return name.ends_with(recording::kMetadataSuffix); });
  ASSERT_NE(side_name, files.end());
  const std::string stem = side_name->substr(0, side_name->size() - recording::kMetadataSuffix.size());
  const std::string audio_name = *std::ranges::find_if(files, [&](const std::string& name) { return name != *side_name; });
  // Stopped by the user: processed into the format asked for. Running at the quit: the stem as
  // recorded, closed, beside its temporary side file.
  EXPECT_EQ(audio_name, stem + (stopped_by_user ? ".opus" : ".wav"));
  const auto side = read_side_file(stem);
  ASSERT_TRUE(side);
  EXPECT_EQ(side->temporary, !stopped_by_user);

  // As long as it ran: at least from the start's answer to whatever ended it (the user's stop, or
  // the quit), at most from the click to the end of the exit. The wait for processing to start
  // after a stop is not part of the recording.
  const double seconds = file_seconds(recordings_dir() / audio_name);
  const auto ended_by = stop_sent.value_or(quit_sent);
  EXPECT_GE(seconds, answered ? seconds_between(*answered, ended_by) - 0.05 : 0.0);
  EXPECT_LE(seconds, seconds_between(clicked, finished) + 0.1);
}

TEST(Exit, a_quit_at_any_moment_around_a_start_or_a_stop_leaves_the_recording_whole_and_no_temporary) {
  ASSERT_TRUE(pulse_available());
  const SteadyDevices devices("exit");

  struct Case {
    const char* name;
    Quit quit;
  };
  for (const Case c : {Case{"start in the lane", Quit::StartInLane}, Case{"start answered", Quit::StartAnswered},
                       Case{"stop in the lane", Quit::StopInLane}, Case{"processing started", Quit::ProcessingStarted}}) {
    SCOPED_TRACE(c.name);
    quit_and_look(c.quit, devices.mic, devices.out);
  }
}

}  // namespace
}  // namespace orvel::test
