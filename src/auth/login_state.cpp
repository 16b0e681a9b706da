/*
 * Manages the one shared sign-in slot under its lock: storing a new sign-in's reply channel with
 * its generation, taking it out either unconditionally or only for a given generation, and sending
 * a reply on a taken channel.
 */
#include "auth/login_state.h"

#include <fmt/format.h>

#include <utility>

namespace orvel::auth {

std::expected<std::optional<LoginReplySender>, std::string> lock_login_state(const LoginState& state,
                                                                              std::string_view context) {
  auto guard = state.slot().lock();
  if (!guard) return std::unexpected(fmt::format("Login state lock poisoned while {}", context));
  // Takes the channel regardless of which generation stored it.
  std::optional<LoginReplySender> pending = std::move(**guard);
  (*guard)->reset();
  return pending;
}

std::expected<std::optional<LoginReplySender>, std::string> take_login_of_generation(const LoginState& state,
                                                                                      std::uint64_t generation,
                                                                                      std::string_view context) {
  auto guard = state.slot().lock();
  if (!guard) return std::unexpected(fmt::format("Login state lock poisoned while {}", context));
  // A different generation means a newer sign-in owns the slot: nothing is taken, the slot is
  // untouched, and this is no error.
  if (state.pending_generation() != generation) return std::nullopt;
  std::optional<LoginReplySender> pending = std::move(**guard);
  (*guard)->reset();
  return pending;
}

std::expected<void, std::string> store_login(const LoginState& state, LoginReplySender sender,
                                             std::uint64_t generation, std::string_view context) {
  std::optional<LoginReplySender> dropped;
  {
    auto guard = state.slot().lock();
    if (!guard) return std::unexpected(fmt::format("Login state lock poisoned while {}", context));
    // The previous channel and the new generation are swapped in under the same lock, so
    // `take_login_of_generation` never sees a channel with another sign-in's generation.
    dropped = std::exchange(**guard, std::move(sender));
    state.pending_generation() = generation;
  }
  // `dropped` closes here, outside the lock.
  return {};
}

void deliver_login_reply(LoginReplySender sender, LoginReply reply) {
  // Fails only when the waiting sign-in has ended; the message is dropped then.
  (void)std::move(sender).send(std::move(reply));
}

}  // namespace orvel::auth
