/*
 * Tests the desktop entry that registers a URL scheme handler, and the registration itself under a
 * temporary home. The Exec line must parse back through GLib's key-file and shell rules to the
 * exact executable path, and the quoting of that path follows a fixed table. Registration writes
 * the entry, makes it the scheme's default in mimeapps.list and keeps unrelated associations.
 * Registering again leaves unchanged files untouched, and a file in place of the applications
 * folder fails with an error that names it.
 */
#include "platform/url_scheme.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_home.h"

namespace fs = std::filesystem;
using orvel::platform::quote_exec_argument;
using orvel::platform::scheme_desktop_entry;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The Exec line as a desktop reads it: the string value unescaped, split by the shell rules,
// "%%" standing for "%".
std::vector<std::string> exec_argv(const std::string& entry) {
  // The key-file reader undoes the string-value escapes (a doubled backslash becomes one) before
  // the shell rules split the line.
  GKeyFile* file = g_key_file_new();
  EXPECT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr));
  char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(file);
  int argc = 0;
  char** argv = nullptr;
  // If parsing fails, argc stays 0 and the result is empty, so the caller's comparison fails too.
  EXPECT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
  g_free(exec);
  std::vector<std::string> result;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // The search resumes past the kept percent, so pairs collapse without being merged. For
    // example, "%%%%" becomes "%%%" at 0, then "%%" at 1, ending as "%%"; a lone "%u" is left
    // alone.
    for (auto at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) arg.erase(at, 1);
    result.push_back(arg);
  }
  g_strfreev(argv);
  return result;
}

TEST(UrlScheme, ExecLineParsesBackToTheExecutablePath) {
  // Each path holds a character the shell or the key-file format treats specially, and must come
  // back as one argument followed by the %u field code. "/per%cent %u" checks that a literal field
  // code inside the path is not taken for the real one.
  for (const char* path : {"/opt/a b/rec", "/q\"uote", "/d$HOME", "/b`t`", "/back\\slash", "/per%cent %u", "/x'y"}) {
    const auto entry = scheme_desktop_entry(path, "orvel", "com.orvelhq.orvel-recorder", "Orvel Desktop Recorder");
    EXPECT_EQ(exec_argv(entry), (std::vector<std::string>{path, "%u"})) << path;
  }
}

// Quoting wraps the path in double quotes and backslash-escapes ", $ and `, then applies key-file
// escaping. So one backslash becomes four (two for the shell, each doubled for the key file), and
// % is doubled.
TEST(UrlScheme, QuotingTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/usr/bin/orvel", R"("/usr/bin/orvel")"},
      {"/a b", R"("/a b")"},
      {"/a\"b", R"("/a\"b")"},
      {"/a$b`c", R"("/a\$b\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%", R"("/100%%")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.in), c.out) << c.in;
}

TEST(UrlScheme, RegistrationMakesTheEntryTheDefaultAndKeepsOtherAssociations) {
  orvel::test::TempHome home;
  const fs::path mimeapps = home.config_home() / "mimeapps.list";
  {
    std::ofstream out(mimeapps);
    out << "[Default Applications]\ntext/plain=editor.desktop\n";
  }
  ASSERT_TRUE(orvel::platform::register_url_scheme("orvel", "com.orvelhq.orvel-recorder", "Orvel Desktop Recorder"));
  const fs::path entry = home.data_home() / "applications/com.orvelhq.orvel-recorder.desktop";
  const std::string text = read_text(entry);
  EXPECT_NE(text.find("MimeType=x-scheme-handler/orvel;\n"), std::string::npos);
  EXPECT_NE(text.find("NoDisplay=true\n"), std::string::npos);
  // The entry stays hidden from menus and carries the scheme handler type.
  EXPECT_NE(text.find("Comment=URL:com.orvelhq.orvel-recorder protocol\n"), std::string::npos);
  const std::string associations = read_text(mimeapps);
  EXPECT_NE(associations.find("text/plain=editor.desktop"), std::string::npos);
  EXPECT_NE(associations.find("x-scheme-handler/orvel=com.orvelhq.orvel-recorder.desktop"), std::string::npos);
}

// A launch on a full disk must still open: a registration that already stands writes nothing
// (each write replaces its file, so a file not written keeps its inode); one gone stale is mended.
// What an earlier version left is in place before the first registration: the desktop library
// reads the associations once, and notices a later change by others only in its own time.
TEST(UrlScheme, RegisteringAgainWritesOnlyWhatChanged) {
  orvel::test::TempHome home;
  const auto register_scheme = [] {
    return orvel::platform::register_url_scheme("orvel", "com.orvelhq.orvel-recorder", "Orvel Desktop Recorder");
  };
  const fs::path applications = home.data_home() / "applications";
  const fs::path entry = applications / "com.orvelhq.orvel-recorder.desktop";
  const fs::path mimeapps = home.config_home() / "mimeapps.list";
  // State from before the first registration: an outdated entry under the same id, another
  // application claiming the scheme, and mimeapps.list defaulting to that other one.
  fs::create_directories(applications);
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Old\nExec=/old/path %u\nMimeType=x-scheme-handler/orvel;\n";
  std::ofstream(applications / "other.desktop")
      << "[Desktop Entry]\nType=Application\nName=Other\nExec=/usr/bin/true %u\nMimeType=x-scheme-handler/orvel;\n";
  std::ofstream(mimeapps) << "[Default Applications]\nx-scheme-handler/orvel=other.desktop\n";

  ASSERT_TRUE(register_scheme());
  const std::string current = read_text(entry);
  // The first registration must rewrite both the stale entry and the default.
  EXPECT_NE(current.find("Name=Orvel Desktop Recorder\n"), std::string::npos) << current;
  EXPECT_NE(read_text(mimeapps).find("x-scheme-handler/orvel=com.orvelhq.orvel-recorder.desktop"), std::string::npos);

  const auto inode = [](const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
  };
  const auto entry_inode = inode(entry), mimeapps_inode = inode(mimeapps);
  // The second registration finds everything current, so both files keep their inodes and
  // contents.
  ASSERT_TRUE(register_scheme());
  EXPECT_EQ(inode(entry), entry_inode);
  EXPECT_EQ(inode(mimeapps), mimeapps_inode);
  EXPECT_EQ(read_text(entry), current);
}

TEST(UrlScheme, AFileInPlaceOfTheApplicationsFolderFailsRegistration) {
  orvel::test::TempHome home;
  // A regular file where the applications folder should be, so creating the entry under it must
  // fail.
  std::ofstream(home.data_home() / "applications") << "not a folder";
  auto result = orvel::platform::register_url_scheme("orvel", "com.orvelhq.orvel-recorder", "Orvel Desktop Recorder");
  ASSERT_FALSE(result);
  // The error text must name the folder that stood in the way.
  EXPECT_NE(result.error().find("applications"), std::string::npos) << result.error();
}

}  // namespace
