// What the log export and the crash report share: which files are log files, and a zip archive
// written entry by entry (Deflate level 6, every entry stamped with the UTC time the archive
// was begun).
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvel::logs {

// The part after the last "." is exactly "log"; a name whose only "." is its first character has
// no extension (".log").
bool has_log_extension(std::string_view file_name);

// The entries of `folder` that could be read and have the extension "log", in listing order.
std::expected<std::vector<std::filesystem::path>, std::error_code> list_log_files(
    const std::filesystem::path& folder);

class ZipWriter {
 public:
  // Creates (or truncates) the archive file. The error is the system's text.
  static std::expected<ZipWriter, std::string> create(const std::filesystem::path& path);
  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter();

  // size_hint: the entry's size when known, so that only a huge entry gets Zip64 records.
  std::expected<void, std::string> start_entry(const std::string& name, std::uint64_t size_hint = 0);
  std::expected<void, std::string> write(std::string_view bytes);
  // Closes the open entry, writes the central directory and closes the file.
  std::expected<void, std::string> finish();

 private:
  explicit ZipWriter(void* handle);
  void* handle_;
  bool entry_open_ = false;
  std::tm begun_{};
};

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace orvel::logs
