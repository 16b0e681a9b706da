/*
 * Formats a modifier bit set for the log in the fixed order Alt, Control, Shift: 5 gives
 * "Alt|Shift" and 0 gives "(none)".
 */
#include "shell/global_shortcut_facility.h"

namespace orvel::shell {

std::string modifiers_text(std::uint8_t modifiers) {
  std::string text;
  for (auto [bit, name] : {std::pair{kAlt, "Alt"}, std::pair{kControl, "Control"}, std::pair{kShift, "Shift"}}) {
    if (!(modifiers & bit)) continue;
    if (!text.empty()) text += '|';
    text += name;
  }
  return text.empty() ? "(none)" : text;
}

}  // namespace orvel::shell
