// The real program under the test display: it writes today's log file in the log folder, a
// second launch hands over and ends with 0, and a later start appends to the same file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "child_process.h"
#include "core/time_format.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace orvel::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AppStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display (scripts/with-test-services)";
    root_ = make_temp_dir("app-start");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    env_ = {{"HOME", root_.string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
            {"NO_COLOR", "1"}};
    for (const char* name : {"DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS", "PATH"}) {
      if (const char* value = std::getenv(name)) env_[name] = value;
    }
  }
  void TearDown() override {
    if (running_ > 0) {
      ::kill(running_, SIGKILL);
      wait_child(running_);
    }
  }

  fs::path todays_file() const {
    return root_ / "data/com.orvelhq.orvel-recorder/logs" /
           ("orvel-" + core::format_local(std::chrono::system_clock::now(), "%Y-%m-%d") + ".log");
  }
  fs::path socket() const { return root_ / "runtime/com.orvelhq.orvel-recorder/instance.sock"; }

  pid_t start(const std::string& tag) {
    return spawn_child(ORVEL_RECORDER, {}, env_, root_ / (tag + ".out"), root_ / (tag + ".err"));
  }
  void stop_first() {
    ::kill(running_, SIGTERM);
    wait_child(running_);
    running_ = -1;
  }

  fs::path root_;
  Environment env_;
  pid_t running_ = -1;
};

TEST_F(AppStart, writes_todays_log_and_appends_on_the_next_start) {
  running_ = start("first");
  ASSERT_TRUE(wait_until([&] { return fs::exists(socket()); })) << read_text(root_ / "first.err");
  ASSERT_TRUE(wait_until([&] { return fs::exists(todays_file()) && fs::file_size(todays_file()) > 0; }));

  // A second launch hands its arguments to the first and ends with 0.
  EXPECT_EQ(wait_child(start("second")), 0);
  stop_first();
  const std::string first = read_text(todays_file());

  running_ = start("third");
  ASSERT_TRUE(wait_until([&] { return fs::file_size(todays_file()) > first.size(); }));
  stop_first();
  EXPECT_TRUE(read_text(todays_file()).starts_with(first));
  EXPECT_EQ(first.find("\x1b["), std::string::npos);  // NO_COLOR reaches the real program too
}

}  // namespace
}  // namespace orvel::test
