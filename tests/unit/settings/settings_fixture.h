// A fresh home, a headless shell and an empty settings::SettingsState for each settings test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "shell/headless_app.h"
#include "support/temp_home.h"

namespace orvel::settings::test {

// Reads the file as raw bytes, so a missing file yields an empty string rather than an error.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The search resumes after each match, so matches never overlap: count("aaaa", "aa") is 2.
inline std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Marks the lock poisoned the way a failure inside a held lock does.
inline void poison(settings::SettingsState& state) {
  // The guard is still alive when the exception leaves the block. The exception is swallowed, so
  // only the lock's poisoned state remains.
  try {
    auto guard = *state.lock();
    throw std::runtime_error("failure while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// Each test gets its own TempHome, so settings_path points into a data home no other test touches.
class SettingsFixture : public testing::Test {
 protected:
  orvel::test::TempHome home;
  shell::HeadlessApp app;
  settings::SettingsState state;

  std::filesystem::path settings_path() const {
    return home.data_home() / "com.orvelhq.orvel-recorder" / "settings.json";
  }

  // The folders are created first, and binary mode writes the text byte for byte. Tests can thus
  // plant malformed or non-UTF-8 content exactly.
  void write_settings_text(const std::string& text) const {
    std::filesystem::create_directories(settings_path().parent_path());
    std::ofstream(settings_path(), std::ios::binary) << text;
  }

  void open_window(const std::string& label) {
    shell::WindowConfig config;
    config.label = label;
    ASSERT_TRUE(app.create_window(config));
  }

  // An empty list means either nothing is cached yet or the lock is poisoned. Tests that check
  // "nothing cached" cannot tell these apart.
  std::vector<Setting> cached() {
    auto guard = state.lock();
    return guard ? (*guard)->settings : std::vector<Setting>{};
  }
};

}  // namespace orvel::settings::test
