// A headless app, secrets in memory and the local identity provider, installed for one case.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "auth/credential_store.h"
#include "fakes/fake_secrets.h"
#include "fakes/identity_provider.h"
#include "shell/headless_app.h"

namespace orvel::test {

class AuthFixture : public testing::Test {
 protected:
  AuthFixture();

  // The current service's entry, or none.
  std::optional<std::string> stored(std::string_view key) const;
  void store(std::string_view key, const std::string& value);
  // The three entries, absent ones as "-".
  std::vector<std::string> entries() const;

  std::shared_ptr<FakeSecrets> secrets_ = std::make_shared<FakeSecrets>();
  FakeIdentityProvider idp_;
  shell::HeadlessApp app_;
};

}  // namespace orvel::test
