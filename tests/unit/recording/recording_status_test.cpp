/*
 * Tests the recording-status path. A status is serialized as compact JSON and emitted as a
 * "recording-status" event to the main window, but only when that window exists.
 * reset_recording_state clears the shared active recording and announces the stopped status. A
 * HeadlessApp records each emitted event so the tests can read back its target and payload. A
 * poisoned lock makes the reset fail before it touches the state or emits anything.
 */
#include "audio/recording/active_recording.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/recording_status.h"
#include "shell/headless_app.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvel::recording {
namespace {

// Opens the window labelled "main", the target the status events below are checked against, and
// passes on the shell's error if creation fails.
std::expected<void, std::string> open_main(shell::HeadlessApp& app) {
  shell::WindowConfig config;
  config.label = "main";
  return app.create_window(config);
}

TEST(RecordingStatusText, is_compact_json_in_member_order) {
  // A default-constructed status is stopped, with zero elapsed time and a null filename, and keys
  // keep member order with no spaces.
  EXPECT_EQ(serialize_recording_status({}), R"({"status":"stopped","elapsedMs":0,"filename":null})");
  EXPECT_EQ(serialize_recording_status({RecordingStatus::Paused, 61000, "Ann - 2026 Mar 3rd 14-05-09"}),
            R"({"status":"paused","elapsedMs":61000,"filename":"Ann - 2026 Mar 3rd 14-05-09"})");
  EXPECT_EQ(serialize_recording_status({RecordingStatus::Recording, 0, "x"}),
            R"({"status":"recording","elapsedMs":0,"filename":"x"})");
}

TEST(RecordingStatusEvent, goes_to_main_only_while_it_exists) {
  shell::HeadlessApp app;
  // With no main window the emit still succeeds and sends nothing, so callers need not check for
  // the window first.
  ASSERT_TRUE(emit_recording_status(app, {RecordingStatus::Recording, 5, "x"}).has_value());
  EXPECT_TRUE(app.events().empty());

  ASSERT_TRUE(open_main(app).has_value());
  ASSERT_TRUE(emit_recording_status(app, {RecordingStatus::Recording, 5, "x"}).has_value());
  const auto sent = app.events_named("recording-status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "main");
  EXPECT_EQ(sent[0].payload.dump(), R"({"status":"recording","elapsedMs":5,"filename":"x"})");
}

TEST(ResetRecordingState, drops_the_recording_and_announces_stopped) {
  shell::HeadlessApp app;
  ASSERT_TRUE(open_main(app).has_value());
  recording::RecordingState state;
  auto active = std::make_shared<ActiveRecording>();
  std::weak_ptr<ActiveRecording> watch = active;
  // The state now holds the only owning pointer, so watch expires exactly when the reset drops it.
  state.lock().value()->active = std::move(active);

  for (int round = 0; round < 2; ++round) {  // already idle: stores idle and announces again
    ASSERT_TRUE(reset_recording_state(app, state).has_value());
    EXPECT_EQ(state.lock().value()->active, nullptr);
    EXPECT_TRUE(watch.expired());
    const auto sent = app.events_named("recording-status");
    // Each round adds one stopped event: one after the first reset, two after the second.
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(round + 1));
    EXPECT_EQ(sent.back().payload.dump(), R"({"status":"stopped","elapsedMs":0,"filename":null})");
  }
}

TEST(ResetRecordingState, reports_a_poisoned_lock_and_emits_nothing) {
  shell::HeadlessApp app;
  ASSERT_TRUE(open_main(app).has_value());
  recording::RecordingState state;
  try {
    // The guard is destroyed while the throw unwinds, which poisons the lock, as the error text
    // below shows.
    auto guard = state.lock().value();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  const auto result = reset_recording_state(app, state);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AudioError(AudioErrorKind::RecordingStopFailed,
                                       "Failed to lock recording state: poisoned lock: another task failed inside"));
  // A failed lock announces nothing, even though a main window is open.
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace orvel::recording
