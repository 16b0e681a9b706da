// Reads a zip archive back for the tests: entry names in order, their bytes and their methods.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvel::test {

struct ZipEntry {
  std::string name;
  std::string bytes;
  int method = 0;  // 8 = Deflate
};

// Throws when the archive cannot be read.
std::vector<ZipEntry> read_zip(const std::filesystem::path& path);

}  // namespace orvel::test
