/*
 * Reads the host name and the effective user's account name from the system, giving a fixed
 * placeholder when a call fails or the name is not valid UTF-8.
 */
#include "platform/host_identity.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "core/text.h"
#include "platform/app_folders.h"

namespace orvel::platform {

std::string host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // Passing one byte less keeps the zeroed last byte, so a name cut short still ends in a
  // terminator.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "unknown";
  std::string name(buffer);
  return core::is_valid_utf8(name) ? name : "unknown";
}

std::string user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) {
    return "<unknown>";
  }
  std::string name(found->pw_name);
  return core::is_valid_utf8(name) ? name : "<unknown>";
}

}  // namespace orvel::platform
