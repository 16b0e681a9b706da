// The global-shortcut facility: keyboard shortcuts that fire whichever application has the
// focus. The program keeps one instance as managed state (by type GlobalShortcuts); the handler
// given at installation is called on the main thread for every press and release.
#pragma once

#include "shell/app.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace orvel::shell {

enum Modifier : std::uint8_t { kAlt = 1, kControl = 2, kShift = 4 };

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string code;            // "KeyA".."KeyZ", "Digit0".."Digit9"
  bool operator==(const Shortcut&) const = default;
};

// "Alt|Control|Shift": the modifier set as the log shows it.
std::string modifiers_text(std::uint8_t modifiers);

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(App& app, const Shortcut& shortcut, ShortcutState state)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  virtual std::expected<void, std::string> register_shortcut(const Shortcut& shortcut) = 0;
  virtual std::expected<void, std::string> unregister_all() = 0;
};

}  // namespace orvel::shell
