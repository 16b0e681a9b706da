#include <gtest/gtest.h>

#include <fstream>

#include "core/time_format.h"
#include "logs/log_archive.h"
#include "logs/log_commands.h"
#include "platform/app_folders.h"
#include "support/temp_home.h"
#include "zip_reader.h"

namespace orvel::logs {
namespace {
namespace fs = std::filesystem;

// Without LOG_DIR and a session the export takes the application's log folder.
class ExportLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = *platform::app_log_dir();
    fs::remove_all(folder_);
    fs::remove_all(desktop());
  }
  void put(const std::string& name, const std::string& bytes) {
    fs::create_directories(folder_);
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
  }
  static fs::path desktop() { return *platform::desktop_dir(); }
  static fs::path archive() {
    return desktop() / ("orvel-logs-" + core::format_local(std::chrono::system_clock::now(), "%Y-%m-%d") + ".zip");
  }
  fs::path folder_;
};

TEST_F(ExportLogs, packs_exactly_the_log_files_deflated_under_their_names) {
  // No desktop folder yet, as on a new account: the export makes it.
  put("orvel-2026-12-12.log", "yesterday\n");
  put("day.log.log", std::string(100000, 'x'));
  put(".log", "hidden");
  put("old.LOG", "upper");
  put("notes.txt", "notes");
  const auto answer = export_logs();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, archive().string());
  auto entries = test::read_zip(*answer);
  std::ranges::sort(entries, {}, &test::ZipEntry::name);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "day.log.log");
  EXPECT_EQ(entries[0].bytes, std::string(100000, 'x'));
  EXPECT_EQ(entries[1].name, "orvel-2026-12-12.log");
  EXPECT_EQ(entries[1].bytes, "yesterday\n");
  for (const auto& entry : entries) EXPECT_EQ(entry.method, 8);
}

TEST_F(ExportLogs, a_second_export_of_the_day_replaces_the_first) {
  fs::create_directories(desktop());
  put("a.log", "first");
  ASSERT_TRUE(export_logs().has_value());
  fs::remove(folder_ / "a.log");
  put("b.log", "second");
  const auto answer = export_logs();
  ASSERT_TRUE(answer.has_value());
  const auto entries = test::read_zip(*answer);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "b.log");
}

TEST_F(ExportLogs, failures_answer_their_codes_and_texts) {
  // No .log file (the test is case-sensitive): no archive is made.
  put("notes.txt", "n");
  put("old.LOG", "o");
  auto answer = export_logs();
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().to_json().dump(), R"({"code":"no_logs","message":"No log files found to export."})");
  EXPECT_FALSE(fs::exists(archive()));

  // A missing log folder is created, found empty.
  fs::remove_all(folder_);
  EXPECT_EQ(export_logs().error().code, "no_logs");
  EXPECT_TRUE(fs::is_directory(folder_));

  // A file in the desktop folder's place: the archive cannot be created.
  put("a.log", "a");
  fs::create_directories(desktop().parent_path());
  std::ofstream(desktop()) << "not a folder";
  answer = export_logs();
  EXPECT_EQ(answer.error().code, "create_failed");
  EXPECT_EQ(answer.error().message, "Could not create zip file: Not a directory");
  fs::remove(desktop());

  // A folder with the extension counts as a log file and fails when read; the archive stays.
  fs::create_directories(folder_ / "folder.log");
  answer = export_logs();
  EXPECT_EQ(answer.error().code, "read_failed");
  EXPECT_EQ(answer.error().message, "Could not read log file: Is a directory");
  EXPECT_TRUE(fs::exists(archive()));

  // A log folder that is a file cannot be listed.
  fs::remove_all(folder_);
  std::ofstream(folder_) << "not a folder";
  answer = export_logs();
  EXPECT_EQ(answer.error().code, "read_dir_failed");
  EXPECT_EQ(answer.error().message, "Could not read log directory: Not a directory");
  fs::remove(folder_);

  // Without a home there is no desktop.
  fs::remove_all(folder_ / "folder.log");
  const std::string home = std::getenv("HOME");
  unsetenv("HOME");
  answer = export_logs();
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(answer.error().to_json().dump(), R"({"code":"no_desktop","message":"Could not locate Desktop: unknown path"})");
}

}  // namespace
}  // namespace orvel::logs
