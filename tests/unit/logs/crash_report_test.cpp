/*
 * Checks crash reporting. crash_report_text lays out the report. write_crash_report zips the log
 * files and a panic.txt onto the profile's Desktop, but only after init_session_identity has set
 * the session context. The concurrent test checks that several threads writing at once each leave
 * a whole archive. The last test checks that a missing Desktop folder or a missing HOME means no
 * archive.
 */
#include "logs/crash_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/time_format.h"
#include "logs/log_archive.h"
#include "platform/app_folders.h"
#include "zip_reader.h"

namespace orvel::logs {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

const SessionContext kContext{"0b9f3c1e-5d2a-4c8e-9f10-2a3b4c5d6e7f", "studio-pc", "ada", std::nullopt};


TEST(CrashReport, panic_text_lays_out_identity_summary_and_panic) {
  const auto time = system_clock::now();
  // Formatted with the same local-time helper, so the expected text matches in any zone.
  const std::string stamp = core::format_local(time, "%Y-%m-%d %H:%M:%S");
  EXPECT_EQ(crash_report_text(time, kContext, 2, "/logs", "panicked at src/a.cpp:10:5:\nboom"),
            "Orvel Desktop Recorder \u2014 crash report\n"
            "Time:       " + stamp + "\n"
            "Session ID: 0b9f3c1e-5d2a-4c8e-9f10-2a3b4c5d6e7f\n"
            "Computer:   studio-pc\n"
            "User:       ada\n"
            "\n"
            "--- Log files ---\n"
            "2 log file(s) included in this archive.\n"
            "\n"
            "--- Panic info ---\n"
            "panicked at src/a.cpp:10:5:\nboom\n");
  // With no log files, the section names the folder searched and notes release-only logging
  // instead of giving a count.
  EXPECT_NE(crash_report_text(time, kContext, 0, "/var/empty logs", "panicked at x:1:1")
                .find("--- Log files ---\n"
                      "No log files found in /var/empty logs\n"
                      "(Log files are only written in release builds.)\n"
                      "\n"
                      "--- Panic info ---\n"
                      "panicked at x:1:1\n"),
            std::string::npos);
}

// No init_session_identity call has run here, so no archive may appear.
TEST(CrashReport, nothing_is_written_before_the_session_context_exists) {
  const fs::path desktop = *platform::user_profile_dir() / "Desktop";
  fs::create_directories(desktop);
  write_crash_report("panicked at x:1:1");
  EXPECT_TRUE(fs::is_empty(desktop));
}

TEST(CrashReport, reports_written_at_once_replace_each_other_whole) {
  const fs::path logs = *platform::app_log_dir();
  fs::create_directories(logs);
  // One .log file and one other file; only the log is archived, so the report counts one file.
  std::ofstream(logs / "orvel-today.log") << std::string(200000, 'l');
  std::ofstream(logs / "notes.txt") << "skip";
  init_session_identity(logs);
  const fs::path desktop = *platform::user_profile_dir() / "Desktop";
  fs::create_directories(desktop);

  std::vector<std::thread> threads;
  // Four threads write five reports each, so archive names may collide.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) write_crash_report("panicked at t.cpp:" + std::to_string(t) + ":1");
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<fs::path> archives;
  for (const auto& entry : fs::directory_iterator(desktop)) archives.push_back(entry.path());
  // At least one archive, not twenty, since reports written at once may replace each other.
  ASSERT_GE(archives.size(), 1u);
  for (const auto& archive : archives) {
    const std::string name = archive.filename().string();
    EXPECT_TRUE(name.starts_with("orvel-crash-logs-") && name.ends_with(".zip")) << name;
    const auto entries = test::read_zip(archive);
    // Exactly the log then panic.txt, with the log's full size, so no archive is a mix or a
    // partial write.
    ASSERT_EQ(entries.size(), 2u) << name;
    EXPECT_EQ(entries[0].name, "orvel-today.log");
    EXPECT_EQ(entries[0].bytes.size(), 200000u);
    EXPECT_EQ(entries[1].name, "panic.txt");
    EXPECT_NE(entries[1].bytes.find("1 log file(s) included in this archive.\n"), std::string::npos);
    EXPECT_NE(entries[1].bytes.find("Session ID: " + session_context()->session_id + "\n"), std::string::npos);
  }
}

TEST(CrashReport, no_archive_without_a_desktop_folder_or_a_profile) {
  init_session_identity(*platform::app_log_dir());
  const fs::path desktop = *platform::user_profile_dir() / "Desktop";
  // With no Desktop folder, nothing is written and the folder is not created.
  fs::remove_all(desktop);
  write_crash_report("panicked at x:1:1");
  EXPECT_FALSE(fs::exists(desktop));  // not created

  const std::string home = std::getenv("HOME");
  // Without HOME there is no profile folder, so again nothing is written.
  unsetenv("HOME");
  write_crash_report("panicked at x:1:1");
  // HOME is restored before the check so later code sees it again.
  setenv("HOME", home.c_str(), 1);
  EXPECT_FALSE(fs::exists(desktop));
}

}  // namespace
}  // namespace orvel::logs
