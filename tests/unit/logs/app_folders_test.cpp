/*
 * Checks how user folders are found under a temporary home. The desktop comes from XDG_DESKTOP_DIR
 * in user-dirs.dirs, else home/Desktop. The data and log folders come from an absolute
 * XDG_DATA_HOME, else home/.local/share, and env_text yields a variable only when it is set and
 * valid UTF-8. TempHome's root, config_home and data_home give the expected paths.
 */
#include "platform/app_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_home.h"

namespace orvel::platform {
namespace {

void write_user_dirs(const test::TempHome& home, const std::string& text) {
  std::ofstream(home.config_home() / "user-dirs.dirs") << text;
}

TEST(AppFolders, desktop_comes_from_user_dirs_else_home_desktop) {
  test::TempHome home;
  const auto root = home.root();
  // Only a double-quoted value that starts with $HOME or is absolute is used. Escaped quotes are
  // unescaped, spaces around '=' and other keys are skipped, and relative or unquoted values fall
  // back to home/Desktop.
  struct Case {
    const char* user_dirs;
    std::filesystem::path expected;
  } cases[] = {
      {nullptr, root / "Desktop"},
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", root / "Schreibtisch"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n  XDG_DESKTOP_DIR = \"/srv/desk top\"\n", "/srv/desk top"},
      {"XDG_DESKTOP_DIR=\"$HOME/with \\\"quote\\\"\"\n", root / "with \"quote\""},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", root},
      {"XDG_DESKTOP_DIR=\"relative/dir\"\n", root / "Desktop"},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", root / "Desktop"},
  };
  for (const auto& c : cases) {
    // Removed before each case so an earlier case's file never leaks into one that expects none.
    std::filesystem::remove(home.config_home() / "user-dirs.dirs");
    if (c.user_dirs) write_user_dirs(home, c.user_dirs);
    EXPECT_EQ(desktop_dir().value(), c.expected) << (c.user_dirs ? c.user_dirs : "(no file)");
  }
}

TEST(AppFolders, data_folder_follows_xdg_data_home_or_home) {
  test::TempHome home;
  EXPECT_EQ(roaming_app_data_dir(), home.data_home());
  EXPECT_EQ(app_log_dir(), home.data_home() / "com.orvelhq.orvel-recorder" / "logs");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored, as the XDG rules say
  EXPECT_EQ(local_app_data_dir(), home.root() / ".local/share");
  unsetenv("XDG_DATA_HOME");
  // Without HOME and XDG_DATA_HOME nothing can be derived: the folders are empty and the desktop
  // lookup returns the "unknown path" error.
  unsetenv("HOME");
  EXPECT_EQ(roaming_app_data_dir(), std::nullopt);
  EXPECT_EQ(desktop_dir(), std::unexpected(std::string("unknown path")));
  EXPECT_EQ(user_profile_dir(), std::nullopt);
}

TEST(AppFolders, environment_text_must_be_utf8) {
  test::TempHome home;
  setenv("ORVEL_TEST_VALUE", "caf\xc3\xa9", 1);
  EXPECT_EQ(env_text("ORVEL_TEST_VALUE"), "caf\xc3\xa9");
  // A lone 0xE9 byte is invalid UTF-8, refused like an unset variable.
  setenv("ORVEL_TEST_VALUE", "caf\xe9", 1);
  EXPECT_EQ(env_text("ORVEL_TEST_VALUE"), std::nullopt);
  unsetenv("ORVEL_TEST_VALUE");
  EXPECT_EQ(env_text("ORVEL_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace orvel::platform
