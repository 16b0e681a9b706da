/*
 * Helpers for the log export and the crash report: recognising log files by name, listing them in
 * a folder, reading a file whole, and ZipWriter, which wraps a minizip handle. A ZipWriter comes
 * from create, then takes start_entry and write calls in turn, each start_entry closing the
 * previous entry, and ends with finish. The destructor closes the handle only when finish was not
 * reached.
 */
#include "logs/log_archive.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <system_error>
#include <utility>

namespace orvel::logs {
namespace {

std::string zip_error_text(int code) {
  switch (code) {
    case ZIP_ERRNO: return std::strerror(errno);
    case ZIP_PARAMERROR: return "invalid parameter";
    case ZIP_BADZIPFILE: return "invalid zip archive";
    case ZIP_INTERNALERROR: return "internal zip error";
    default: return "compression failed (" + std::to_string(code) + ")";
  }
}

}  // namespace

bool has_log_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // "app.log" passes; ".log" (dot at 0), "app.log.1" and "app.LOG" do not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return file_name.substr(dot + 1) == "log";
}

std::expected<std::vector<std::filesystem::path>, std::error_code> list_log_files(
    const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return std::unexpected(error);
  std::vector<std::filesystem::path> files;
  // An entry that cannot be read ends nothing: the listing goes on with the next one.
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (has_log_extension(it->path().filename().string())) files.push_back(it->path());
  }
  return files;
}

ZipWriter::ZipWriter(void* handle) : handle_(handle) {
  const std::time_t now = std::time(nullptr);
  ::gmtime_r(&now, &begun_);
}

// The handle moves to the new writer and the source is left null, so only one of the two closes
// it.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), entry_open_(other.entry_open_), begun_(other.begun_) {}

ZipWriter::~ZipWriter() {
  if (handle_) zipClose(static_cast<zipFile>(handle_), nullptr);
}

std::expected<ZipWriter, std::string> ZipWriter::create(const std::filesystem::path& path) {
  // errno is cleared first so that, if zipOpen64 fails without setting it, the text falls back to
  // that of EIO.
  errno = 0;
  zipFile handle = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (!handle) return std::unexpected(std::string(std::strerror(errno ? errno : EIO)));
  return ZipWriter(handle);
}

std::expected<void, std::string> ZipWriter::start_entry(const std::string& name, std::uint64_t size_hint) {
  auto* zip = static_cast<zipFile>(handle_);
  // The flag is cleared before the close, so a failed close is not tried again by a later
  // start_entry or by finish.
  if (entry_open_) {
    entry_open_ = false;
    if (int code = zipCloseFileInZip(zip); code != ZIP_OK) return std::unexpected(zip_error_text(code));
  }
  zip_fileinfo info{};
  info.tmz_date.tm_sec = static_cast<uInt>(begun_.tm_sec);
  info.tmz_date.tm_min = static_cast<uInt>(begun_.tm_min);
  info.tmz_date.tm_hour = static_cast<uInt>(begun_.tm_hour);
  info.tmz_date.tm_mday = static_cast<uInt>(begun_.tm_mday);
  info.tmz_date.tm_mon = static_cast<uInt>(begun_.tm_mon);
  // tm_year counts from 1900, so 1900 is added to give the calendar year; the other fields, month
  // included, are copied as std::tm holds them.
  info.tmz_date.tm_year = static_cast<uInt>(begun_.tm_year + 1900);
  const int code = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6,
                                           size_hint >= 0xffffffffULL ? 1 : 0);
  if (code != ZIP_OK) return std::unexpected(zip_error_text(code));
  entry_open_ = true;
  return {};
}

std::expected<void, std::string> ZipWriter::write(std::string_view bytes) {
  auto* zip = static_cast<zipFile>(handle_);
  // zipWriteInFileInZip takes an unsigned length; large files go in pieces.
  constexpr std::size_t kPiece = 1 << 20;
  while (!bytes.empty()) {
    const auto piece = bytes.substr(0, kPiece);
    if (int code = zipWriteInFileInZip(zip, piece.data(), static_cast<unsigned>(piece.size())); code != ZIP_OK) {
      return std::unexpected(zip_error_text(code));
    }
    bytes.remove_prefix(piece.size());
  }
  return {};
}

std::expected<void, std::string> ZipWriter::finish() {
  // Taking the handle out first means the destructor does nothing afterwards, whatever the
  // outcome.
  auto* zip = static_cast<zipFile>(std::exchange(handle_, nullptr));
  int code = entry_open_ ? zipCloseFileInZip(zip) : ZIP_OK;
  entry_open_ = false;
  const int closed = zipClose(zip, nullptr);
  // When both the entry close and the archive close fail, the entry close's error is the one
  // reported.
  if (code == ZIP_OK) code = closed;
  if (code != ZIP_OK) return std::unexpected(zip_error_text(code));
  return {};
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  // The text is taken from errno at the point of failure, before close can change errno.
  const auto failure = [] { return std::unexpected(std::error_code(errno, std::generic_category()).message()); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried, not reported.
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      auto error = failure();
      ::close(fd);
      return error;
    }
    if (count == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return bytes;
}

}  // namespace orvel::logs
