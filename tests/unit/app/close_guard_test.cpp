/*
 * Checks the close guard that on_close_requested puts on the `main` window of a HeadlessApp, where
 * a non-null `active` pointer in RecordingState means a recording is in progress. With no
 * recording a close goes through with no notice. During one, the first close is refused with a
 * single "send-error" notice and the next close is let through. A start_recording still waiting in
 * the recording lane is guarded like a recording, a waiting stop_recording is not, and a state
 * lock left behind by an exception does not block the close.
 */
#include "app/close_guard.h"

#include "app/recording_lane.h"

#include "audio/recording/active_recording.h"
#include "audio/recording/recording_state.h"
#include "shell/headless_app.h"

#include <gtest/gtest.h>

#include <future>

using orvel::shell::HeadlessApp;

namespace {

class CloseGuard : public testing::Test {
 protected:
  void SetUp() override {
    app_.manage_new<orvel::recording::RecordingState>();
    (void)app_.create_window(orvel::shell::make_window_config("main"));
    // The handler is registered after the window exists, so every request_close on "main" in these
    // tests passes through on_close_requested.
    app_.on_window_event("main", [this](const orvel::shell::WindowEvent& e) { orvel::app::on_close_requested(app_, e); });
  }
  // Any non-null shared pointer in `active` counts as a recording here; the ActiveRecording is
  // default-built and never started.
  void start_recording() {
    (*app_.try_state<orvel::recording::RecordingState>()->lock())->active = std::make_shared<orvel::recording::ActiveRecording>();
  }
  void stop_recording() { (*app_.try_state<orvel::recording::RecordingState>()->lock())->active.reset(); }
  HeadlessApp app_;
};

TEST_F(CloseGuard, WithoutARecordingTheFirstCloseCloses) {
  EXPECT_TRUE(app_.request_close("main"));
  EXPECT_TRUE(app_.events_named("send-error").empty());
}

TEST_F(CloseGuard, DuringARecordingTheFirstCloseIsRefusedWithOneNoticeAndTheSecondCloses) {
  start_recording();
  app_.fire_window_event("main", orvel::shell::WindowEventKind::Focused);  // other events change nothing
  EXPECT_FALSE(app_.request_close("main"));
  const auto notices = app_.events_named("send-error");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].payload.dump(),
            R"({"message":"A recording is in progress. Press either stop the recording or press close again to force quit.","level":"info"})");
  EXPECT_TRUE(app_.request_close("main"));
}

// After a stop and a new start the first close is refused again, so a refusal given during one
// recording does not carry over to the next.
TEST_F(CloseGuard, EveryRecordingGetsItsOwnFirstRefusal) {
  start_recording();
  EXPECT_FALSE(app_.request_close("main"));
  stop_recording();
  start_recording();
  EXPECT_FALSE(app_.request_close("main"));
}

// A command held in the recording lane until `release` is set.
void hold_in_lane(orvel::shell::App& app, std::string_view command, std::shared_future<void> release) {
  // The first callable blocks on the shared future, which keeps `command` in the lane until the
  // test calls set_value.
  orvel::app::recording_lane(app).post(app, command, [release] { release.wait(); }, [] {});
}

TEST_F(CloseGuard, AStartOnItsWayIsGuardedLikeARecordingAndAStopOnItsWayIsNot) {
  struct Case {
    const char* in_lane;
    bool first_close_refused;
  };
  for (const Case c : {Case{"start_recording", true}, Case{"stop_recording", false}}) {
    SCOPED_TRACE(c.in_lane);
    // Each case builds its own app, so the lane and its held command do not reach the other case
    // or the fixture's app.
    HeadlessApp app;
    app.manage_new<orvel::recording::RecordingState>();
    (void)app.create_window(orvel::shell::make_window_config("main"));
    app.on_window_event("main", [&app](const orvel::shell::WindowEvent& e) { orvel::app::on_close_requested(app, e); });
    std::promise<void> release;
    hold_in_lane(app, c.in_lane, release.get_future().share());

    EXPECT_EQ(app.request_close("main"), !c.first_close_refused);
    EXPECT_EQ(app.events_named("send-error").size(), c.first_close_refused ? 1u : 0u);
    if (c.first_close_refused) {
      EXPECT_TRUE(app.request_close("main"));
    }
    // The release must come first: while the held command still waits, close_and_wait could not
    // finish within its bound.
    release.set_value();
    EXPECT_TRUE(orvel::app::recording_lane(app).close_and_wait(orvel::shell::kTestPatience));
  }
}

TEST_F(CloseGuard, PoisonedStateLetsTheWindowClose) {
  start_recording();
  // The lock guard is destroyed while the exception unwinds; even with a recording active, the
  // close is then expected to succeed instead of being refused.
  try {
    auto guard = app_.try_state<orvel::recording::RecordingState>()->lock();
    throw std::runtime_error("panic");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(app_.request_close("main"));
}

}  // namespace
