// The signed-in user's tokens and user record in the platform's secret storage: three entries
// under the service "orvel-recorder-utf8", read with a fall-back to the legacy service
// "orvel-recorder" (UTF-16 values, never written; removed when the key is next saved or
// deleted). Every operation is synchronous and opens the storage afresh; nothing is cached.
//
// Where the session has no Secret Service at all, reads answer "absent" (with one warning per
// process) so that everything signed out keeps working; saves fail; deletes succeed. A secret is
// never written anywhere else and never logged.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/secret_store.h"

namespace orvel::auth {

inline constexpr std::string_view kAccessTokenEntry = "auth0_token";
inline constexpr std::string_view kRefreshTokenEntry = "auth0_refresh_token";
inline constexpr std::string_view kUserEntry = "auth0_user";
inline constexpr std::string_view kCredentialService = "orvel-recorder-utf8";
inline constexpr std::string_view kLegacyCredentialService = "orvel-recorder";
inline constexpr std::size_t kMaxSecretBytes = 2560;

// A value, absent, or an error text.
using SecretRead = std::expected<std::optional<std::string>, std::string>;
using StoreResult = std::expected<void, std::string>;

struct SessionCredentials {
  std::optional<std::string> access_token;
  std::optional<std::string> user_json;
};

class CredentialStore {
 public:
  explicit CredentialStore(std::shared_ptr<platform::SecretBackend> backend);

  SecretRead read_secret(std::string_view key) const;
  StoreResult save_secret(std::string_view key, std::string_view value) const;
  StoreResult delete_secret(std::string_view key) const;

  // The task bodies the session commands run on the blocking pool.
  StoreResult save_session_credentials(std::string_view access_token, std::optional<std::string_view> refresh_token,
                                       std::string_view user_json) const;
  std::expected<SessionCredentials, std::string> read_session_credentials() const;
  SecretRead read_refresh_token() const;
  StoreResult clear_session_credentials() const;

 private:
  std::shared_ptr<platform::SecretBackend> backend_;
};

// The store on the session's Secret Service.
const CredentialStore& credential_store();
// Test seam, set in code only: credential_store() works on `backend` from now on.
void use_secret_backend(std::shared_ptr<platform::SecretBackend> backend);
// credential_store().read_secret(key)
SecretRead read_secret(std::string_view key);

// The signed-in user (stored as `auth0_user`).
struct User {
  std::string id;
  std::string name;
  std::string email;
  std::string picture;
  std::vector<std::string> roles;
  bool email_verified = false;

  friend bool operator==(const User&, const User&) = default;
};

// Compact JSON, keys in the order id, name, email, picture, roles, emailVerified.
std::string serialize_user(const User& user);
// Exactly one JSON value: an object with the six keys (others skipped, none null, none repeated)
// or an array of the six values in that order. The reader's error text otherwise.
std::expected<User, std::string> deserialize_user(std::string_view text);

}  // namespace orvel::auth
