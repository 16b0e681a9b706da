#include "auth/login_state.h"

#include <fmt/format.h>

namespace orvel::auth {

std::expected<std::optional<LoginReplySender>, std::string> lock_login_state(const LoginState& state,
                                                                              std::string_view context) {
  auto guard = state.slot().lock();
  if (!guard) return std::unexpected(fmt::format("Login state lock poisoned while {}", context));
  std::optional<LoginReplySender> pending = std::move(**guard);
  (*guard)->reset();
  return pending;
}

void deliver_login_reply(LoginReplySender sender, LoginReply reply) {
  // Fails only when the waiting sign-in has ended; the message is dropped then.
  (void)std::move(sender).send(std::move(reply));
}

}  // namespace orvel::auth
