/*
 * Gives each case in-memory secrets and the fake identity provider, and reads and writes
 * credential entries keyed by the credential service and an entry name.
 */
#include "auth_fixture.h"

namespace orvel::test {

AuthFixture::AuthFixture() {
  auth::use_secret_backend(secrets_);
  idp_.install();
}

std::optional<std::string> AuthFixture::stored(std::string_view key) const {
  auto it = secrets_->items.find({std::string(auth::kCredentialService), std::string(key)});
  if (it == secrets_->items.end()) return std::nullopt;
  return it->second;
}

void AuthFixture::store(std::string_view key, const std::string& value) {
  secrets_->items[{std::string(auth::kCredentialService), std::string(key)}] = value;
}

std::vector<std::string> AuthFixture::entries() const {
  std::vector<std::string> out;
  for (auto key : {auth::kAccessTokenEntry, auth::kRefreshTokenEntry, auth::kUserEntry})
    out.push_back(stored(key).value_or("-"));
  return out;
}

}  // namespace orvel::test
