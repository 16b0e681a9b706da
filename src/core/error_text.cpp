/*
 * Formats the fixed shapes of error texts with fmt: an action with its cause, a quoted name or
 * path, a second failure chained onto a first, other messages joined after a note, and
 * operating-system texts with or without their number.
 */
#include "core/error_text.h"

#include <fmt/format.h>

namespace orvel::core {

std::string failed_to(std::string_view action, std::string_view cause) {
  return fmt::format("Failed to {}: {}", action, cause);
}

std::string quoted(std::string_view name) { return fmt::format("'{}'", name); }

std::string quoted(const std::filesystem::path& path) { return quoted(std::string_view(path.native())); }

std::string also_failed_to(std::string_view first, std::string_view action, std::string_view cause) {
  return fmt::format("{}. Also failed to {}: {}", first, action, cause);
}

std::string join_messages(std::string_view primary, std::span<const std::string> others,
                          std::string_view note) {
  if (others.empty()) return std::string(primary);
  return fmt::format("{} {}: {}", primary, note, fmt::join(others, "; "));
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return fmt::format("{} (os error {})", error.message(), error.value());
  return error.message();
}

std::string os_error_text(int errno_value) {
  // An errno value is wrapped in the system category, so it always takes the numbered form of the
  // overload above.
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

std::string errno_message(int errno_value) { return std::generic_category().message(errno_value); }

}  // namespace orvel::core
