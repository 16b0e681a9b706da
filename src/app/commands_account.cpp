#include "app/commands.h"

#include "auth/login_state.h"

namespace orvel::app::commands {

namespace {
constexpr std::string_view kLoginWindow = "auth-login";
}

shell::InvokeResult cancel_login(CommandInput& in) {
  auto state = in.state<auth::LoginState>("loginState");
  if (!state) return std::unexpected(state.error());
  auto pending = auth::lock_login_state(**state, "cancelling login");
  if (!pending) return std::unexpected(shell::Json(pending.error()));
  // The slot's lock is released: the waiting sign-in fails with this text.
  if (*pending) auth::deliver_login_reply(std::move(**pending), std::unexpected(std::string("Login cancelled")));
  if (in.app().has_window(kLoginWindow)) (void)in.app().close_window(kLoginWindow);
  return shell::Json(nullptr);
}

shell::InvokeResult focus_login_window(CommandInput& in) {
  if (in.app().has_window(kLoginWindow)) (void)in.app().focus_window(kLoginWindow);
  return shell::Json(nullptr);
}

}  // namespace orvel::app::commands
