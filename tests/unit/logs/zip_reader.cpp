#include "zip_reader.h"

#include <fcntl.h>
#include <unzip.h>

#include <mutex>
#include <stdexcept>

#include "logs/pipeline.h"
#include "support/temp_home.h"

namespace orvel::test {

std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  unzFile zip = unzOpen64(path.c_str());
  if (!zip) throw std::runtime_error("cannot open zip " + path.string());
  std::vector<ZipEntry> entries;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[512] = {};
    unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
    ZipEntry entry{name, std::string(info.uncompressed_size, '\0'), static_cast<int>(info.compression_method)};
    if (unzOpenCurrentFile(zip) != UNZ_OK) throw std::runtime_error("cannot open entry " + entry.name);
    if (!entry.bytes.empty() &&
        unzReadCurrentFile(zip, entry.bytes.data(), static_cast<unsigned>(entry.bytes.size())) !=
            static_cast<int>(entry.bytes.size())) {
      throw std::runtime_error("cannot read entry " + entry.name);
    }
    if (unzCloseCurrentFile(zip) != UNZ_OK) throw std::runtime_error("bad checksum in " + entry.name);
    entries.push_back(std::move(entry));
  }
  unzClose(zip);
  return entries;
}

namespace {
std::mutex g_mutex;
std::vector<logs::Event> g_events;
}  // namespace

void capture_events() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto file = make_temp_dir("capture") / "capture.log";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    logs::install_pipeline(logs::Filter::parse("trace"), fd, false);
    logs::set_forwarder([](const logs::Event& event) {
      std::lock_guard lock(g_mutex);
      g_events.push_back(event);
    });
    logs::enable_log_forwarding();
  });
  take_events();
}

std::vector<logs::Event> take_events() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_events, {});
}

}  // namespace orvel::test
