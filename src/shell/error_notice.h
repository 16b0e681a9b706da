// "send-error" {message, level}: the notice the interface shows to the user.
#pragma once

#include "shell/app.h"

#include <optional>
#include <string_view>

namespace orvel::shell {

inline Json error_notice(std::string_view message, std::optional<std::string_view> level) {
  Json notice = {{"message", message}};
  if (level) notice["level"] = *level;
  return notice;
}

// Sends the notice to every window; a failure to send is the caller's to ignore or report.
inline std::expected<void, std::string> send_error_notice(App& app, std::string_view message,
                                                          std::optional<std::string_view> level) {
  return app.emit_all("send-error", error_notice(message, level));
}

}  // namespace orvel::shell
