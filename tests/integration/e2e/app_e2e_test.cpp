// The program under the test display: a second launch hands over and ends with 0, asks `main`
// for focus unless it carries a sign-in callback, and an active recording holds `main` open
// against the first close.
#include "program_session.h"
#include "x11_windows.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SecondLaunchAndClose : public ProgramSession {
 protected:
  void SetUp() override {
    ProgramSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x11_.ok());
    pid_ = session_->program_pid();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(eventually([&] { return (main_ = x11_.find(pid_, kMainTitle)) != 0; }));
  }

  // Every log file of the program, as one text.
  std::string logs() const {
    std::string text;
    const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "com.orvelhq.orvel-recorder/logs";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      std::ifstream in(entry.path());
      text += std::string((std::istreambuf_iterator<char>(in)), {});
    }
    return text;
  }

  X11Windows x11_;
  pid_t pid_ = -1;
  unsigned long main_ = 0;
};

TEST_F(SecondLaunchAndClose, a_second_launch_without_a_callback_focuses_main) {
  x11_.take_focus();
  ASSERT_TRUE(eventually([&] { return !x11_.has_focus(main_); }));

  EXPECT_EQ(launch_again({}), 0);
  EXPECT_TRUE(eventually([&] { return x11_.has_focus(main_); }, 5s));
}

TEST_F(SecondLaunchAndClose, a_callback_with_no_sign_in_waiting_is_dropped_unlogged) {
  x11_.take_focus();
  ASSERT_TRUE(eventually([&] { return !x11_.has_focus(main_); }));

  EXPECT_EQ(launch_again({"orvel://callback?code=c&state=s"}), 0);
  // A plain launch right after shows that the first one was handled, in order, before it.
  EXPECT_EQ(launch_again({"--unrelated"}), 0);
  EXPECT_TRUE(eventually([&] { return x11_.has_focus(main_); }, 5s));
  EXPECT_EQ(events("deep-link-received"), nlohmann::json::array());
  EXPECT_EQ(logs().find("state=s"), std::string::npos);
}

TEST_F(SecondLaunchAndClose, an_active_recording_refuses_the_first_close_of_main_only) {
  const auto started = start_recording();
  ASSERT_EQ(started, nullptr) << started.dump();

  x11_.request_close(main_);
  ASSERT_TRUE(wait_for_event("send-error", 10s));
  const auto notices = events("send-error");
  EXPECT_EQ(notices.back()["message"],
            "A recording is in progress. Press either stop the recording or press close again to force quit.")
      << notices.dump();
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(x11_.find(pid_, kMainTitle), 0u);

  x11_.request_close(main_);
  EXPECT_TRUE(eventually([&] { return x11_.find(pid_, kMainTitle) == 0; }, 10s));
  // The last window gone, the program ends (the driver reaps it).
  EXPECT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    return text.empty() || text.find(") Z") != std::string::npos;
  }, 10s));
}

}  // namespace
}  // namespace orvel::test
