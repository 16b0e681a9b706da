#include "app/close_guard.h"

#include "audio/recording/active_recording.h"
#include "audio/recording/recording_state.h"
#include "shell/headless_app.h"

#include <gtest/gtest.h>

using orvel::shell::HeadlessApp;

namespace {

class CloseGuard : public testing::Test {
 protected:
  void SetUp() override {
    app_.manage_new<orvel::recording::RecordingState>();
    (void)app_.create_window(orvel::shell::make_window_config("main"));
    app_.on_window_event("main", [this](const orvel::shell::WindowEvent& e) { orvel::app::on_close_requested(app_, e); });
  }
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

TEST_F(CloseGuard, EveryRecordingGetsItsOwnFirstRefusal) {
  start_recording();
  EXPECT_FALSE(app_.request_close("main"));
  stop_recording();
  start_recording();
  EXPECT_FALSE(app_.request_close("main"));
}

TEST_F(CloseGuard, PoisonedStateLetsTheWindowClose) {
  start_recording();
  try {
    auto guard = app_.try_state<orvel::recording::RecordingState>()->lock();
    throw std::runtime_error("panic");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(app_.request_close("main"));
}

}  // namespace
