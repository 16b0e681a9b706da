#include "platform/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/error_text.h"

namespace orvel::platform {
namespace {

constexpr const char* kNotRegular = "not a regular file";

}  // namespace

std::string OpenFailure::text() const { return code == 0 ? kNotRegular : core::os_error_text(code); }

std::string OpenFailure::message() const { return code == 0 ? kNotRegular : core::errno_message(code); }

std::expected<RegularFile, OpenFailure> open_regular_file(const char* path, int dir_fd) {
  const int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(OpenFailure{errno});
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(OpenFailure{code});
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(OpenFailure{0});
  }
  return RegularFile{fd, static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace orvel::platform
