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
std::expected<AuthSession, std::string> refresh_session(shell::App& app);

// Asks the identity provider to revoke the stored refresh token; the store is left as it is.
// Nothing stored: done without a request. A non-2xx answer is logged, not failed.
std::expected<void, std::string> revoke_refresh_token(shell::App& app);

// Removes the three entries from both services.
std::expected<void, std::string> session_delete(shell::App& app);

}  // namespace orvel::auth
