// The global-shortcut facility on X11: a key grab on the root window for every shortcut, in
// every NumLock/CapsLock combination, with the modifiers matched exactly. Press and release
// reach the handler from the GLib main context of the main thread; a held key gives one press
// and one release (detectable auto-repeat).
#pragma once

#include "shell/global_shortcut_facility.h"

namespace orvel::shell {

// Opens a connection to the X display and manages the facility as GlobalShortcuts, holding no
// shortcut. Fails without a display or on a Wayland session, where grabs see only X clients.
std::expected<void, std::string> install_global_shortcuts(App& app, ShortcutHandler handler);

}  // namespace orvel::shell
