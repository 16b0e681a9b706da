// The desktop's notification service (toasts). The program keeps one as managed state (by type
// Notifier); show() may be called from any thread and returns once the service accepted the
// request, not when the toast is on screen.
#pragma once

#include "shell/app.h"

#include <expected>
#include <string>

namespace orvel::shell {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

// libnotify over the session bus. Initialises the library once; call on the main thread at
// start-up. Fails only when the library cannot be initialised.
std::expected<void, std::string> install_notifications(App& app);

}  // namespace orvel::shell
