// A temporary folder that stands in for the user's home: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR point inside it while it lives. Every test binary gets one
// for its whole run (test_main.cpp); a test that needs a fresh one makes its own.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace orvel::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / ".local/share"; }
  std::filesystem::path config_home() const { return root_ / ".config"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh empty folder under the test binary's temporary home.
std::filesystem::path make_temp_dir(const std::string& prefix = "t");

}  // namespace orvel::test
