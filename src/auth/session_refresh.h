// Keeping and ending a session: trading the stored refresh token for new tokens, revoking it at
// the identity provider, and deleting the stored credentials.
#pragma once

#include <expected>
#include <string>

#include "auth/session.h"

namespace orvel::auth {

// Refreshes with the stored refresh token and stores the answer; a refresh token the answer does
// not carry stays as it was. Fails with "invalid_grant: No refresh token stored" (no request
// sent) or the token endpoint's, the session's or the store's text.
//
// One refresh at a time: a call made while one is under way (even one whose first caller has
// stopped waiting) joins it and gets its answer, once its tokens are stored, instead of
// presenting the same refresh token again, which the identity provider may have replaced.
std::expected<AuthSession, std::string> refresh_session(shell::App& app);

// Returns once the refresh under way, if any, has stored its answer.
void await_session_refresh();

// Asks the identity provider to revoke the stored refresh token; the store is left as it is.
// Nothing stored: done without a request. A non-2xx answer is logged, not failed. Both this and
// session_delete take a refresh's place: they wait for one under way, and one asked for while
// they run waits for them and fails with "Token refresh abandoned: signing out".
std::expected<void, std::string> revoke_refresh_token(shell::App& app);

// Removes the three entries from both services.
std::expected<void, std::string> session_delete(shell::App& app);

}  // namespace orvel::auth
