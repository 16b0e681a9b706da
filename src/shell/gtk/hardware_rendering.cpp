/*
 * Decides whether web views should draw with the GPU: a LIBGL_ALWAYS_SOFTWARE value that forces
 * software OpenGL wins, otherwise a render node in the device directory decides.
 */
#include "shell/gtk/hardware_rendering.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace orvel::shell {

bool hardware_rendering_available(const std::filesystem::path& dri, const char* always_software) {
  // Any non-empty value other than "0" or "false" forces software, so "1" returns false while "0"
  // goes on to the scan.
  if (always_software && *always_software && std::string_view(always_software) != "0" &&
      std::string_view(always_software) != "false")
    return false;
  std::error_code error;
  // The error_code overloads make a missing or unreadable directory end the loop instead of
  // throwing, which gives false.
  for (std::filesystem::directory_iterator it(dri, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

bool hardware_rendering_available() {
  return hardware_rendering_available("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
}

}  // namespace orvel::shell
