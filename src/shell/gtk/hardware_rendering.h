// Whether the web views should draw with the graphics processor. Without one, OpenGL is Mesa's
// software renderer, and compositing each frame through it costs several times what WebKit's own
// software painting does; with one, compositing is what keeps animations cheap.
#pragma once

#include <filesystem>

namespace orvel::shell {

// True when `dri` holds a render node ("renderD128", ...) and `always_software` (the value of
// LIBGL_ALWAYS_SOFTWARE, null when unset) does not force software OpenGL.
bool hardware_rendering_available(const std::filesystem::path& dri, const char* always_software);

// The same for this machine: /dev/dri and the environment.
bool hardware_rendering_available();

}  // namespace orvel::shell
