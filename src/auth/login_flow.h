// Signing in: the authorisation-code flow with PKCE in the `auth-login` window, the callback
// caught there (or arriving as a deep link or second launch), and the token exchange.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "auth/login_state.h"
#include "auth/session.h"
#include "shell/app.h"

namespace orvel::auth {

inline constexpr std::string_view kLoginWindow = "auth-login";
// How long a new sign-in waits for an earlier sign-in's window to finish closing.
inline constexpr std::chrono::seconds kOldWindowWait{5};

// Runs on the task runtime; waits, without a time limit, for the callback or a cancellation.
std::expected<AuthSession, std::string> login(shell::App& app, const LoginState& state, bool force_prompt);

// The navigation handler of sign-in `generation`'s window (main thread): a callback URL goes to
// that sign-in if it still waits and is never loaded; anything else loads. True = load.
bool on_login_navigation(const LoginState& state, std::uint64_t generation, std::string_view url);

}  // namespace orvel::auth
