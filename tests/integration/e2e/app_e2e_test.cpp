// The program under the test display: a second launch hands over and ends with 0, asks `main`
// for focus unless it carries a sign-in callback, an active recording holds `main` open against
// the first close, and a quit at any moment of a recording leaves it whole on disk.
#include "program_session.h"
#include "support/child_processes.h"
#include "support/command_output.h"
#include "x11_windows.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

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

// The length of a stem whose header counts every byte it holds (16-bit stereo), or -1.
double closed_stem_seconds(const fs::path& stem) {
  std::ifstream wav(stem, std::ios::binary);
  char header[44] = {};
  wav.read(header, sizeof header);
  std::uint32_t riff_size = 0, rate = 0;
  std::memcpy(&riff_size, header + 4, sizeof riff_size);
  std::memcpy(&rate, header + 24, sizeof rate);
  std::error_code error;
  const auto size = fs::file_size(stem, error);
  if (error || std::string(header, 4) != "RIFF" || riff_size + 8u != size || rate == 0) return -1;
  return static_cast<double>(size - sizeof header) / 4 / rate;
}

// The moment the program is asked to leave.
enum class Moment { StartInLane, Recording, StopInLane, Processing };

TEST_F(SecondLaunchAndClose, a_quit_at_any_moment_leaves_the_recording_whole_and_removes_the_instance_socket) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    Moment moment;
    bool by_closing;  // twice, as the close guard asks; else SIGTERM
    const char* logged;
  };
  const Case cases[] = {
      {"SIGTERM while the start is in the lane", Moment::StartInLane, false, "Quit signal received"},
      {"two closes while the start is in the lane", Moment::StartInLane, true, "Second close attempt detected"},
      {"SIGTERM while recording", Moment::Recording, false, "Stopping the recording before exit"},
      {"SIGTERM while the stop is in the lane", Moment::StopInLane, false, "Quit signal received"},
      {"SIGTERM during post-processing", Moment::Processing, false, "Quit signal received"},
  };
  const fs::path socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.orvelhq.orvel-recorder/instance.sock";
  const fs::path folder = fs::path(std::getenv("XDG_DATA_HOME")) / "com.orvelhq.orvel-recorder/Recordings";
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!std::exchange(first, false)) {
      restart();
      pid_ = session_->program_pid();
      ASSERT_TRUE(wait_until([&] { return (main_ = x11_.find(pid_, kMainTitle)) != 0; }));
    }
    fs::remove_all(folder);
    ASSERT_TRUE(fs::exists(socket));
    const std::size_t log_start = logs().size();
    auto logged = [&](const std::string& line) { return logs().find(line, log_start) != std::string::npos; };
    const bool stopped_by_user = c.moment == Moment::StopInLane || c.moment == Moment::Processing;

    std::optional<Clock::time_point> answered, stop_sent;
    if (c.moment == Moment::StartInLane) {
      ASSERT_EQ(session_->execute_async(R"js((async () => {
        await window.__ORVEL__.invoke("set_selected_device", {deviceId: "mic", deviceType: "input"});
        await window.__ORVEL__.invoke("set_selected_device", {deviceId: "speakers", deviceType: "output"});
        return null;
      })())js"), nullptr);
      session_->execute("window.__ORVEL__.invoke('start_recording'); return null;");
      ASSERT_TRUE(wait_until([&] { return logged("Starting recording"); }));
    } else {
      const auto started = start_recording();
      ASSERT_EQ(started, nullptr) << started.dump();
      answered = Clock::now();
    }
    if (c.moment == Moment::Recording) {
      // Once audio has reached the stem.
      ASSERT_TRUE(wait_until([&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder, ignored))
          if (entry.path().extension() == ".wav" && fs::file_size(entry.path(), ignored) > 44 && !ignored) return true;
        return false;
      }));
    }
    if (stopped_by_user) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stop_sent = Clock::now();
      session_->execute("window.__ORVEL__.invoke('stop_recording'); return null;");
      const bool arrived = c.moment == Moment::StopInLane ? wait_until([&] { return logged("Stopping recording"); })
                                                          : wait_for_event("recording-normalization-started");
      ASSERT_TRUE(arrived);
    }

    if (c.by_closing) {
      x11_.request_close(main_);
      ASSERT_TRUE(wait_for_event("send-error"));
      EXPECT_EQ(events("send-error").back()["message"],
                "A recording is in progress. Press either stop the recording or press close again to force quit.");
      EXPECT_NE(x11_.find(pid_, kMainTitle), 0u);
      x11_.request_close(main_);
    } else {
      ASSERT_EQ(kill(pid_, SIGTERM), 0);
    }
    ASSERT_TRUE(wait_until([&] { return process_ended(pid_); }));
    EXPECT_FALSE(fs::exists(socket));

    // The recording and its side file, nothing else: no temporary, no second stem.
    std::set<std::string> names;
    std::error_code unlisted;
    for (const auto& entry : fs::directory_iterator(folder, unlisted)) names.insert(entry.path().filename());
    ASSERT_EQ(names.size(), 2u) << fmt::format("{}", fmt::join(names, ", "));
    const std::string audio =
        *std::ranges::find_if(names, [](const std::string& name) { return !name.ends_with(".orvel-recording.json"); });
    const std::string stem = audio.substr(0, audio.rfind('.'));
    EXPECT_EQ(audio, stem + (stopped_by_user ? ".opus" : ".wav"));
    std::ifstream side_file(folder / (stem + ".orvel-recording.json"));
    const auto side = nlohmann::json::parse(side_file, nullptr, false);
    ASSERT_TRUE(side.is_object()) << stem;
    EXPECT_EQ(side.value("temporary", !stopped_by_user), !stopped_by_user) << side.dump();
    // Stopped by the user: processed in full; still running at the quit: the stem, closed.
    const double seconds = stopped_by_user ? media_seconds(folder / audio) : closed_stem_seconds(folder / audio);
    EXPECT_GE(seconds, stop_sent ? std::chrono::duration<double>(*stop_sent - *answered).count() - 0.05 : 0.0);

    const std::string log = logs().substr(log_start);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find("before exit failed"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace orvel::test
