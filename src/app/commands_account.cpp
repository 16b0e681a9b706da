/*
 * Runs the sign-in and session commands by calling the auth functions and turning their results
 * into the call's answer. Errors become a JSON string, a session becomes its JSON form, and calls
 * with no value answer null. Only login and cancel_login need the shared login state, and
 * get_session needs the key cache.
 */
#include "app/commands.h"

#include "auth/login_flow.h"
#include "auth/login_state.h"
#include "auth/session_check.h"
#include "auth/session_refresh.h"

namespace orvel::app::commands {

namespace {
using auth::kLoginWindow;

// Shared by the two revoke/delete commands: null on success, otherwise the error text as a JSON
// string.
shell::InvokeResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(shell::Json(done.error()));
  return shell::Json(nullptr);
}
}  // namespace

shell::InvokeResult login(CommandInput& in) {
  // forcePrompt is read before the state, so a bad argument answers the call first; when absent or
  // null it counts as false.
  auto force_prompt = in.optional_bool("forcePrompt");
  if (!force_prompt) return std::unexpected(force_prompt.error());
  auto state = in.state<auth::LoginState>("loginState");
  if (!state) return std::unexpected(state.error());
  auto session = auth::login(in.app(), **state, force_prompt->value_or(false));
  if (!session) return std::unexpected(shell::Json(session.error()));
  return auth::session_to_json(*session);
}

shell::InvokeResult cancel_login(CommandInput& in) {
  auto state = in.state<auth::LoginState>("loginState");
  if (!state) return std::unexpected(state.error());
  // The result holds an optional pending reply; an empty one means no sign-in is waiting, and only
  // the window is closed.
  auto pending = auth::lock_login_state(**state, "cancelling login");
  if (!pending) return std::unexpected(shell::Json(pending.error()));
  // The slot's lock is released: the waiting sign-in fails with this text.
  if (*pending) auth::deliver_login_reply(std::move(**pending), std::unexpected(std::string("Login cancelled")));
  // A failure to close the window is ignored; the call still answers null.
  if (in.app().has_window(kLoginWindow)) (void)in.app().close_window(kLoginWindow);
  return shell::Json(nullptr);
}

shell::InvokeResult focus_login_window(CommandInput& in) {
  if (in.app().has_window(kLoginWindow)) (void)in.app().focus_window(kLoginWindow);
  return shell::Json(nullptr);
}

shell::InvokeResult get_session(CommandInput& in) {
  auto cache = in.state<auth::JwksCache>("jwksCache");
  if (!cache) return std::unexpected(cache.error());
  auto session = auth::get_session(in.app(), **cache);
  if (!session) return std::unexpected(shell::Json(session.error()));
  // A successful check with no session answers null rather than an error.
  return *session ? auth::session_to_json(**session) : shell::Json(nullptr);
}

shell::InvokeResult refresh_access_token(CommandInput& in) {
  auto session = auth::refresh_session(in.app());
  if (!session) return std::unexpected(shell::Json(session.error()));
  return auth::session_to_json(*session);
}

// Both delegate to null_or_error, so their only value on success is null.
shell::InvokeResult revoke_refresh_token(CommandInput& in) { return null_or_error(auth::revoke_refresh_token(in.app())); }

shell::InvokeResult session_delete(CommandInput& in) { return null_or_error(auth::session_delete(in.app())); }

}  // namespace orvel::app::commands
