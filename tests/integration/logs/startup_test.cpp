// Start-up of the log pipeline, one child process per case with the case's own environment.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "core/time_format.h"
#include "support/temp_home.h"
#include "zip_reader.h"

namespace orvel::logs {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

// The exit status from wait_child, plus the probe's standard output and error read back as text.
struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& path) { return test::read_text(path); }

class Startup : public ::testing::Test {
 protected:
  // Each test gets a fresh root and only these variables, with TZ=UTC, so the probe's dates do not
  // depend on the machine's zone.
  void SetUp() override {
    root_ = test::make_temp_dir("startup");
    fs::create_directories(root_ / "data");
    env_ = {{"HOME", root_.string()}, {"XDG_DATA_HOME", (root_ / "data").string()}, {"TZ", "UTC"}};
  }

  fs::path default_folder() const { return root_ / "data/com.orvelhq.orvel-recorder/logs"; }
  // Built from the test process's local date; with TZ=UTC in the child this can differ from the
  // child's date near midnight.
  fs::path todays_file() const {
    return default_folder() / ("orvel-" + core::format_local(system_clock::now(), "%Y-%m-%d") + ".log");
  }

  // Starts the probe with the case's environment; its output goes to <root>/<tag>.out/.err.
  pid_t spawn(const std::string& mode, const std::string& tag, const fs::path& cwd = {}) {
    // The mode is the probe's only argument; cwd is empty unless a case needs a working folder.
    return test::spawn_child(LOG_PROBE, {mode}, env_, root_ / (tag + ".out"), root_ / (tag + ".err"), cwd);
  }

  // Reads and then deletes .out and .err, so a later run with the same tag sees only its own
  // output.
  ProbeRun finish(pid_t pid, const std::string& tag) {
    ProbeRun result;
    result.status = test::wait_child(pid);
    for (auto [suffix, text] : {std::pair{".out", &result.out}, std::pair{".err", &result.err}}) {
      *text = slurp(root_ / (tag + suffix));
      fs::remove(root_ / (tag + suffix));
    }
    return result;
  }

  ProbeRun start(const std::string& mode = "log", const fs::path& cwd = {}) {
    return finish(spawn(mode, "probe", cwd), "probe");
  }

  // Writes a file, then sets its modification time back by `by`, to test purging by age.
  static void age(const fs::path& file, hours by) {
    std::ofstream(file) << "old\n";
    fs::last_write_time(file, fs::file_time_type::clock::now() - by);
  }

  fs::path root_;
  test::Environment env_;
};

TEST_F(Startup, configured_file_in_a_missing_folder_is_created_and_nothing_is_purged) {
  fs::create_directories(default_folder());
  // Eight days old, older than a week, so the default folder would purge it if purging ran.
  age(default_folder() / "old.log", 8 * 24h);
  const fs::path file = root_ / "elsewhere/deeper/app.log";
  env_["ORVEL_RECORDER_LOG_FILE"] = file.string();
  const ProbeRun run = start();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "log_dir=" + file.parent_path().string() + "\n");
  EXPECT_NE(slurp(file).find("probe info"), std::string::npos);
  // The old file survives: setting a log file turns off purging of the default folder.
  EXPECT_TRUE(fs::exists(default_folder() / "old.log"));
}

TEST_F(Startup, placeholders_come_from_one_clock_reading) {
  // ${timestamp} appears twice and ${datetime} once; all three must come from the same clock
  // reading.
  env_["ORVEL_RECORDER_LOG_FILE"] = (root_ / "p-${timestamp}-${datetime}-${timestamp}.log").string();
  // Bracketing the run gives the range the child's timestamp must fall in.
  const auto before = core::unix_seconds(system_clock::now());
  ASSERT_EQ(start().status, 0);
  const auto after = core::unix_seconds(system_clock::now());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().extension() == ".log") names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  std::smatch match;
  // \d{14} matches a datetime written as year, month, day, hour, minute and second.
  ASSERT_TRUE(std::regex_match(names[0], match, std::regex(R"(p-(\d+)-(\d{14})-(\d+)\.log)"))) << names[0];
  EXPECT_EQ(match[1], match[3]);
  const auto seconds = std::stoll(match[1]);
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  // The child runs with TZ=UTC, so its ${datetime} must equal the UTC form of the same second.
  EXPECT_EQ(match[2], core::format_utc(system_clock::time_point(std::chrono::seconds(seconds)), "%Y%m%d%H%M%S"));
}

TEST_F(Startup, bare_file_name_opens_in_the_working_folder_with_an_empty_log_dir) {
  fs::create_directories(root_ / "work");
  env_["ORVEL_RECORDER_LOG_FILE"] = "bare.log";
  const ProbeRun run = start("log", root_ / "work");
  // parent_path of "bare.log" is empty, so log_dir prints nothing after the "=".
  EXPECT_EQ(run.out, "log_dir=\n");
  EXPECT_NE(slurp(root_ / "work/bare.log").find("probe warn"), std::string::npos);
}

TEST_F(Startup, default_folder_is_purged_of_week_old_log_files_only) {
  fs::create_directories(default_folder());
  // Only "old.log" goes: the match is case-sensitive, and std::filesystem gives ".log" no
  // extension. "new.log" is six days old, within a week.
  for (const char* name : {"old.log", "old.LOG", "old.txt", ".log"}) age(default_folder() / name, 8 * 24h);
  age(default_folder() / "new.log", 6 * 24h);
  const ProbeRun run = start();
  EXPECT_EQ(run.out, "log_dir=" + default_folder().string() + "\n");
  EXPECT_FALSE(fs::exists(default_folder() / "old.log"));
  for (const char* name : {"old.LOG", "old.txt", ".log", "new.log"}) {
    EXPECT_TRUE(fs::exists(default_folder() / name)) << name;
  }
  EXPECT_TRUE(fs::exists(todays_file()));
}

// The first start creates the missing folder; the starts_with check shows the second start
// appended instead of truncating.
TEST_F(Startup, missing_default_folder_is_created_and_a_second_start_appends) {
  ASSERT_EQ(start().status, 0);
  const std::string first = slurp(todays_file());
  ASSERT_EQ(start().status, 0);
  const std::string both = slurp(todays_file());
  EXPECT_TRUE(both.starts_with(first));
  EXPECT_GT(both.size(), first.size());
}

TEST_F(Startup, lines_of_many_threads_and_two_processes_never_split) {
  // Without colour escapes the timestamp width is fixed, so the column check below holds.
  env_["NO_COLOR"] = "1";
  const pid_t first = spawn("flood", "first");
  const pid_t second = spawn("flood", "second");
  ASSERT_EQ(finish(first, "first").status, 0);
  ASSERT_EQ(finish(second, "second").status, 0);
  std::stringstream text(slurp(todays_file()));
  int flood_lines = 0;
  for (std::string line; std::getline(text, line);) {
    const auto at = line.find("flood<");
    if (at == std::string::npos) continue;
    ++flood_lines;
    // One line holds one event whole: its prefix, 6000 times one letter, its field.
    const auto body = std::string_view(line).substr(at + 6);
    // At least the 6000 letters and the closing ">"; a shorter body means the line was split.
    ASSERT_GE(body.size(), 6001u) << line.substr(0, 120);
    const std::string expected(6000, body[0]);
    EXPECT_EQ(body.substr(0, 6000), expected);
    // After the letters comes only "> n=<i>", the event's field.
    EXPECT_TRUE(std::regex_match(std::string(body.substr(6000)), std::regex(R"(> n=\d+)"))) << line.substr(0, 120);
    // The whole timestamp, then the level and the target.
    EXPECT_EQ(line.find(" INFO orvel_recorder_lib::probe: flood<"), 28u) << line.substr(0, 120);
  }
  // 2 processes × 8 threads × 100 lines gives 1600 whole lines.
  EXPECT_EQ(flood_lines, 2 * 8 * 100);
}

// By default the filter lets debug through but not trace. GLib messages arrive under targets such
// as "glib::Gtk", and WebKit's debug messages are dropped while its messages are kept.
TEST_F(Startup, default_filter_and_glib_bridge) {
  ASSERT_EQ(start().status, 0);
  const std::string text = slurp(todays_file());
  for (const char* present : {"probe debug", "probe info", "answer", "probe warn", "glib::Gtk", "bridged gtk warning",
                              "bridged webkit message"}) {
    EXPECT_NE(text.find(present), std::string::npos) << present;
  }
  for (const char* absent : {"probe trace", "bridged webkit debug"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST_F(Startup, filter_directives_apply_and_bad_ones_are_reported) {
  // "loud" is no level: the directive is reported on standard error, while "warn" still applies,
  // so info lines are left out.
  env_["ORVEL_RECORDER_LOG_FILTER"] = "warn,orvel_recorder_lib::probe=loud";
  const ProbeRun run = start();
  EXPECT_NE(run.err.find("orvel_recorder_lib::probe=loud"), std::string::npos) << run.err;
  const std::string text = slurp(todays_file());
  EXPECT_NE(text.find("probe warn"), std::string::npos);
  EXPECT_EQ(text.find("probe info"), std::string::npos);
}

TEST_F(Startup, colour_escapes_unless_no_color_is_non_empty) {
  const struct {
    const char* no_color;
    bool escapes;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    // Removing the folder before each case means each check reads only that case's file.
    fs::remove_all(default_folder());
    if (c.no_color) env_["NO_COLOR"] = c.no_color;
    else env_.erase("NO_COLOR");
    ASSERT_EQ(start().status, 0);
    EXPECT_EQ(slurp(todays_file()).find("\x1b[") != std::string::npos, c.escapes) << (c.no_color ? c.no_color : "unset");
  }
}

TEST_F(Startup, log_path_naming_a_folder_runs_on_without_any_output) {
  fs::create_directories(root_ / "a-folder");
  env_["ORVEL_RECORDER_LOG_FILE"] = (root_ / "a-folder").string();
  const ProbeRun run = start();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // A log path naming a folder reports that folder's parent as log_dir, writes nothing inside it
  // and prints nothing to standard error.
  EXPECT_EQ(run.out, "log_dir=" + root_.string() + "\n");
  EXPECT_TRUE(fs::is_empty(root_ / "a-folder"));
}

TEST_F(Startup, without_a_data_folder_the_lines_go_to_standard_error) {
  // With neither HOME nor XDG_DATA_HOME there is no data folder, so log_dir is "none" and lines go
  // to standard error.
  env_.erase("HOME");
  env_.erase("XDG_DATA_HOME");
  const ProbeRun run = start();
  EXPECT_EQ(run.out, "log_dir=none\n");
  EXPECT_NE(run.err.find("probe info"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "data/com.orvelhq.orvel-recorder"));
}

// A panic on the main thread or the context thread ends the probe with status 101.
TEST_F(Startup, panics_on_the_main_and_the_context_thread_exit_with_101) {
  ProbeRun run = start("panic-main");
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("main failed"), std::string::npos) << run.err;
  run = start("panic-context");
  EXPECT_EQ(run.status, 101);
  EXPECT_NE(run.err.find("generated context panicked"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("context failed"), std::string::npos) << run.err;
  // Before the session context exists no crash report is written.
  EXPECT_FALSE(fs::exists(root_ / "Desktop"));
}

TEST_F(Startup, panic_in_a_worker_leaves_a_crash_report) {
  // The crash report goes to Desktop under HOME, which is the temp root.
  fs::create_directories(root_ / "Desktop");
  const ProbeRun run = start("panic-worker");
  // A worker's panic does not end the process: join returns an error, which the probe prints with
  // debug().
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("join=Any { .. }"), std::string::npos) << run.out;
  std::smatch id, host, user;
  // The session, host and user that the probe printed, to compare against the report.
  ASSERT_TRUE(std::regex_search(run.out, id, std::regex("session=(.*)\n")));
  ASSERT_TRUE(std::regex_search(run.out, host, std::regex("host=(.*)\n")));
  ASSERT_TRUE(std::regex_search(run.out, user, std::regex("user=(.*)\n")));

  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(root_ / "Desktop")) archives.push_back(entry.path());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0].filename().string(),
                               std::regex(R"(orvel-crash-logs-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip)")));
  const auto entries = test::read_zip(archives[0]);
  // The report holds today's log and panic.txt; zip method 8 is deflate.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, todays_file().filename().string());
  EXPECT_NE(entries[0].bytes.find("before the worker"), std::string::npos);
  EXPECT_EQ(entries[1].name, "panic.txt");
  EXPECT_EQ(entries[1].method, 8);

  std::vector<std::string> lines;
  std::stringstream text(entries[1].bytes);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const std::vector<std::string> expected = {
      "Orvel Desktop Recorder \u2014 crash report",
      R"(Time:       \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)",
      "Session ID: " + id[1].str(),
      "Computer:   " + host[1].str(),
      "User:       " + user[1].str(),
      "",
      "--- Log files ---",
      R"(1 log file\(s\) included in this archive\.)",
      "",
      "--- Panic info ---",
      R"(panicked at .*log_probe\.cpp:\d+:\d+:)",
      "worker failed",
  };
  ASSERT_EQ(lines.size(), expected.size()) << entries[1].bytes;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == 1 || i == 7 || i == 10) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i]))) << lines[i];
    } else {
      EXPECT_EQ(lines[i], expected[i]);
    }
  }
  // getline drops the last newline, so the final newline is checked on the raw bytes.
  EXPECT_TRUE(entries[1].bytes.ends_with("worker failed\n"));
}

}  // namespace
}  // namespace orvel::logs
