#include "platform/rename_no_replace.h"

#include "core/error_text.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace orvel::platform {

// A file system without RENAME_NOREPLACE gets the same guarantee from link(2), which never
// replaces either.
std::expected<void, std::string> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(core::os_error_text(errno));
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(core::os_error_text(errno));
  if (::unlink(from.c_str()) != 0) {
    const int code = errno;
    ::unlink(to.c_str());
    return std::unexpected(core::os_error_text(code));
  }
  return {};
}

}  // namespace orvel::platform
