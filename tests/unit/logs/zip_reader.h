// Reads a zip archive back for the tests: entry names in order, their bytes and their methods.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "logs/log.h"

namespace orvel::test {

struct ZipEntry {
  std::string name;
  std::string bytes;
  int method = 0;  // 8 = Deflate
};

// Throws when the archive cannot be read.
std::vector<ZipEntry> read_zip(const std::filesystem::path& path);

// Installs the process's pipeline once (every level, written to a file in the temporary home) and
// records every event it passes; take() hands over those recorded so far.
void capture_events();
std::vector<logs::Event> take_events();

}  // namespace orvel::test
