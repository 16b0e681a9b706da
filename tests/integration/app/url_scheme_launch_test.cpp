// The URL-scheme entry launched as a desktop launches it: GIO runs the entry's program.
#include "platform/url_scheme.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using orvel::platform::scheme_desktop_entry;

// Launching the entry through GIO runs a script that writes its own path and argument, so the
// Exec line is checked by the launcher a desktop uses. (GIO refuses to load an entry whose
// program path holds a "%", so that case is covered by the unit test of the Exec line.)
TEST(UrlScheme, LaunchPassesTheCallbackToTheExecutable) {
  orvel::test::TempHome home;
  const char* names[] = {"plain", "with space", "quote\"d", "dollar$HOME", "back`tick`", "back\\slash"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path folder = home.root() / name;
    fs::create_directories(folder);
    const fs::path script = folder / "recorder";
    const fs::path output = home.root() / "argv.txt";
    fs::remove(output);
    {
      std::ofstream out(script);
      // Written aside and moved in place, so the file is there only once it is whole.
      out << "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$1\" > '" << output.string() << ".part' && mv '"
          << output.string() << ".part' '" << output.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    const fs::path entry = home.root() / "entry.desktop";
    {
      std::ofstream out(entry);
      out << scheme_desktop_entry(script, "orvel", "com.orvelhq.orvel-recorder", "Orvel Desktop Recorder");
    }
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    GList uris{const_cast<char*>("orvel://callback?code=c&state=s"), nullptr, nullptr};
    GError* error = nullptr;
    ASSERT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), &uris, nullptr, &error)) << (error ? error->message : "");
    g_object_unref(info);
    ASSERT_TRUE(orvel::test::wait_until([&] { return fs::exists(output); }));
    std::ifstream written(output);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              script.string() + "\norvel://callback?code=c&state=s\n");
  }
}

}  // namespace
