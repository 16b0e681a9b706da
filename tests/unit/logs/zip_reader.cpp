/*
 * Lists every entry of a zip archive using minizip. Each entry is decompressed into a string sized
 * from its recorded uncompressed length.
 */
#include "zip_reader.h"

#include <unzip.h>

#include <stdexcept>

namespace orvel::test {

std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) throw std::runtime_error("cannot open zip " + path.string());
  std::vector<ZipEntry> entries;
  // Iteration stops at the first status other than UNZ_OK, which includes reaching the end of the
  // entry list.
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[512] = {};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    ZipEntry entry{name, std::string(info.uncompressed_size, '\0'), static_cast<int>(info.compression_method)};
    if (unzOpenCurrentFile(zip) != UNZ_OK) throw std::runtime_error("cannot open entry " + entry.name);
    // Empty entries skip the read; a read shorter than the recorded size throws.
    if (!entry.bytes.empty() &&
        unzReadCurrentFile(zip, entry.bytes.data(), static_cast<unsigned>(entry.bytes.size())) !=
            static_cast<int>(entry.bytes.size())) {
      throw std::runtime_error("cannot read entry " + entry.name);
    }
    // Closing the entry is where minizip reports a CRC mismatch after a full read.
    if (unzCloseCurrentFile(zip) != UNZ_OK) throw std::runtime_error("bad checksum in " + entry.name);
    entries.push_back(std::move(entry));
  }
  unzClose(zip);
  return entries;
}

}  // namespace orvel::test
