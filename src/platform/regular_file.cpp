/*
 * Closes held descriptors and backs open_regular_file, which opens the entry, runs fstat on that
 * descriptor and hands it back with its size only when it is a regular file.
 */
#include "platform/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/error_text.h"

namespace orvel::platform {
namespace {

constexpr const char* kNotRegular = "not a regular file";

}  // namespace

void FileDescriptor::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Zero is never an errno value, so it marks the not-regular case for both texts.
std::string OpenFailure::text() const { return code == 0 ? kNotRegular : core::os_error_text(code); }

std::string OpenFailure::message() const { return code == 0 ? kNotRegular : core::errno_message(code); }

std::expected<RegularFile, OpenFailure> open_regular_file(const char* path, int dir_fd) {
  FileDescriptor file(::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return std::unexpected(OpenFailure{errno});
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(OpenFailure{errno});
  if (!S_ISREG(info.st_mode)) return std::unexpected(OpenFailure{0});
  // The size comes from the same fstat that proved the entry regular, so it describes the opened
  // file, not whatever the path names later.
  return RegularFile{std::move(file), static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace orvel::platform
