// The program under the test display: a second launch hands over and ends with 0, asks `main`
// for focus unless it carries a sign-in callback, and an active recording holds `main` open
// against the first close.
#include "program_session.h"
#include "x11_windows.h"

#include <signal.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;

class SecondLaunchAndClose : public ProgramSession {
 protected:
  void SetUp() override {
    ProgramSession::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(x11_.ok());
    pid_ = session_->program_pid();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(wait_until([&] { return (main_ = x11_.find(pid_, kMainTitle)) != 0; }));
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
  ASSERT_TRUE(wait_until([&] { return !x11_.has_focus(main_); }));

  EXPECT_EQ(launch_again({}), 0);
  EXPECT_TRUE(wait_until([&] { return x11_.has_focus(main_); }));
}

TEST_F(SecondLaunchAndClose, a_callback_with_no_sign_in_waiting_is_dropped_unlogged) {
  x11_.take_focus();
  ASSERT_TRUE(wait_until([&] { return !x11_.has_focus(main_); }));

  EXPECT_EQ(launch_again({"orvel://callback?code=c&state=s"}), 0);
  // A plain launch right after shows that the first one was handled, in order, before it.
  EXPECT_EQ(launch_again({"--unrelated"}), 0);
  EXPECT_TRUE(wait_until([&] { return x11_.has_focus(main_); }));
  EXPECT_EQ(events("deep-link-received"), nlohmann::json::array());
  EXPECT_EQ(logs().find("state=s"), std::string::npos);
}

TEST_F(SecondLaunchAndClose, an_active_recording_refuses_the_first_close_of_main_only) {
  const auto started = start_recording();
  ASSERT_EQ(started, nullptr) << started.dump();

  x11_.request_close(main_);
  ASSERT_TRUE(wait_for_event("send-error"));
  const auto notices = events("send-error");
  EXPECT_EQ(notices.back()["message"],
            "A recording is in progress. Press either stop the recording or press close again to force quit.")
      << notices.dump();
  // The notice goes out from the handler that refused the close: the refusal has taken effect.
  EXPECT_NE(x11_.find(pid_, kMainTitle), 0u);

  x11_.request_close(main_);
  EXPECT_TRUE(wait_until([&] { return x11_.find(pid_, kMainTitle) == 0; }));
  // The last window gone, the program ends (the driver reaps it).
  EXPECT_TRUE(wait_until([&] { return process_ended(pid_); }));
}

TEST_F(SecondLaunchAndClose, a_quit_signal_stops_the_recording_and_removes_the_instance_socket) {
  const fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.orvelhq.orvel-recorder/instance.sock";
  ASSERT_TRUE(fs::exists(socket));
  const auto started = start_recording();
  ASSERT_EQ(started, nullptr) << started.dump();
  const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "com.orvelhq.orvel-recorder/Recordings";
  // The stem, once audio has reached it.
  fs::path stem;
  ASSERT_TRUE(wait_until([&] {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
      if (entry.path().extension() == ".wav") stem = entry.path();
    return !stem.empty() && fs::file_size(stem, ignored) > 44 && !ignored;
  }));

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return process_ended(pid_); }));
  EXPECT_FALSE(fs::exists(socket));
  // Closed: the header counts every byte the file holds.
  std::ifstream wav(stem, std::ios::binary);
  char header[8] = {};
  wav.read(header, sizeof header);
  std::uint32_t riff_size = 0;
  std::memcpy(&riff_size, header + 4, sizeof riff_size);
  EXPECT_EQ(std::string(header, 4), "RIFF");
  EXPECT_EQ(riff_size + 8u, fs::file_size(stem));
  const std::string log = logs();
  EXPECT_NE(log.find("Stopping the recording before exit"), std::string::npos) << log;
  EXPECT_EQ(log.find("Stopping the recording before exit failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace orvel::test
