// The script every view runs at document start. On pages of the embedded assets it gives the
// page `window.__ORVEL__`:
//   invoke(name, args | Uint8Array)  → promise of the command's answer, rejected with its error
//   listen(event, handler)           → promise of the unlisten function; handler({event, payload})
//   openUrl(url), getVersion()       → the shell's own opener and application version
// The native side delivers events by evaluating dispatch_script().
#pragma once

#include "shell/app.h"

#include <string>
#include <string_view>

namespace orvel::shell {

// The name under which `main`'s view registers its message handler.
inline constexpr std::string_view kBridgeHandlerName = "orvel";

// `token`: the secret each message carries, so that only this top frame's messages count.
std::string injected_script(std::string_view token);

// The call that hands one event (its payload as JSON text) to the page's listeners.
std::string dispatch_script(std::string_view event, std::string_view payload_text);

}  // namespace orvel::shell
