/*
 * Tests CredentialStore against FakeSecrets, an in-memory secret store keyed by service and entry
 * that records calls and can be made to fail reads, writes or removes, for one key or for
 * everything. Reads look in the current service first and fall back to the legacy service, whose
 * values are stored as UTF-16LE. Saves write the current service and then remove the legacy entry.
 * Deletes and clears try every target and join the failures. The last two tests cover the JSON
 * form of User, which is either an object with all six fields or a six-element array.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "auth/credential_store.h"
#include "fakes/fake_secrets.h"
#include "platform/text_encoding.h"

namespace orvel::auth {
namespace {

using platform::SecretFailure;
using platform::SecretFailureKind;
using test::FakeSecrets;
using test::Item;
// These are the two service names the store uses. Fake items are keyed by service plus entry name.
const std::string kCurrent(kCredentialService);
const std::string kLegacy(kLegacyCredentialService);
// kAbsent is a successful read that found nothing, and text() builds a successful read of a value.
const SecretRead kAbsent{std::optional<std::string>{}};
SecretRead text(const char* value) { return SecretRead{std::optional<std::string>(value)}; }
const SecretFailure kBoom{SecretFailureKind::Failure, "Platform secure storage failure: boom"};

// secrets must stay declared before store, since store is initialized from it. Tests then arrange
// items and failures through secrets after the store exists.
class CredentialStoreTest : public testing::Test {
 protected:
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  CredentialStore store{secrets};
};

// With nothing stored, each read succeeds with no value, and removing missing entries is not an
// error.
TEST_F(CredentialStoreTest, an_empty_store_reads_absent_everywhere) {
  for (auto key : {kAccessTokenEntry, kRefreshTokenEntry, kUserEntry}) EXPECT_EQ(store.read_secret(key), kAbsent);
  auto both = store.read_session_credentials();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->access_token, std::nullopt);
  EXPECT_EQ(both->user_json, std::nullopt);
  EXPECT_TRUE(store.delete_secret(kAccessTokenEntry));
  EXPECT_TRUE(store.clear_session_credentials());
}

TEST_F(CredentialStoreTest, a_legacy_value_is_read_until_the_key_is_saved) {
  // The fake holds the legacy value as UTF-16LE bytes, and the read decodes them back to UTF-8.
  // Reading does not migrate the value. Saving writes the current service and removes the legacy
  // copy.
  secrets->items[{kLegacy, "auth0_token"}] = platform::utf8_to_utf16le("old-t\xC3\xB6ken");
  EXPECT_EQ(store.read_secret(kAccessTokenEntry), text("old-t\xC3\xB6ken"));
  EXPECT_FALSE(secrets->items.contains({kCurrent, "auth0_token"}));  // not copied over

  ASSERT_TRUE(store.save_secret(kAccessTokenEntry, "new"));
  EXPECT_FALSE(secrets->items.contains({kLegacy, "auth0_token"}));
  EXPECT_EQ(store.read_secret(kAccessTokenEntry), text("new"));
}

// Each case builds its own fake and counts its calls. One call means the read stopped at the
// current service, and two means it fell through to the legacy one.
TEST_F(CredentialStoreTest, read_failures_name_the_key_and_stop_at_the_current_service) {
  struct Case {
    const char* name;
    std::function<void(FakeSecrets&)> arrange;
    std::string error;
    bool legacy_consulted;
  };
  const Case cases[] = {
      {"invalid UTF-8 in the current service, legacy present",
       [](FakeSecrets& s) {
         // A current value that is not UTF-8 is an error even though a legacy value exists,
         // because the store does not fall back.
         s.items[{kCurrent, "auth0_user"}] = "{\"id\":\"\xFF\"}";
         s.items[{kLegacy, "auth0_user"}] = platform::utf8_to_utf16le("{}");
       },
       "Stored auth0_user is not valid UTF-8", false},
      {"current service fails", [](FakeSecrets& s) { s.read_failures[{kCurrent, "auth0_user"}] = kBoom; },
       "Failed to read auth0_user: Platform secure storage failure: boom", false},
      {"legacy fails", [](FakeSecrets& s) { s.read_failures[{kLegacy, "auth0_user"}] = kBoom; },
       "Failed to read legacy auth0_user: Platform secure storage failure: boom", true},
      {"legacy odd length", [](FakeSecrets& s) { s.items[{kLegacy, "auth0_user"}] = "abc"; },
       "Failed to read legacy auth0_user: Data is not UTF-8 encoded", true},
      {"legacy lone surrogate", [](FakeSecrets& s) { s.items[{kLegacy, "auth0_user"}] = std::string("\x00\xD8", 2); },
       "Failed to read legacy auth0_user: Data is not UTF-8 encoded", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto secrets = std::make_shared<FakeSecrets>();
    c.arrange(*secrets);
    auto read = CredentialStore(secrets).read_secret(kUserEntry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
    EXPECT_EQ(secrets->calls.size(), c.legacy_consulted ? 2u : 1u);
  }
}

// 2560 bytes of "a" fit and 2561 do not. 1000 three-byte characters make 3000 UTF-8 bytes, which
// is over the limit although it is only 1000 characters. A refused value makes no store call at
// all, so the legacy entry is not removed either.
TEST_F(CredentialStoreTest, the_size_limit_counts_utf8_bytes_and_is_checked_before_the_store) {
  struct Case {
    std::string value;
    bool accepted;
  };
  std::string euros;
  for (int i = 0; i < 1000; ++i) euros += "\xE2\x82\xAC";
  for (const Case& c : {Case{std::string(2560, 'a'), true}, Case{std::string(2561, 'a'), false}, Case{euros, false}}) {
    SCOPED_TRACE(c.value.size());
    auto secrets = std::make_shared<FakeSecrets>();
    // A legacy entry is present, so any attempt to remove it would show up in calls.
    secrets->items[{kLegacy, "auth0_token"}] = "xx";
    auto saved = CredentialStore(secrets).save_secret(kAccessTokenEntry, c.value);
    EXPECT_EQ(saved.has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(secrets->items.at({kCurrent, "auth0_token"}), c.value);
    } else {
      EXPECT_EQ(saved.error(),
                "Cannot save auth0_token: credential exceeds the credential store's limit of 2560 UTF-8 bytes");
      EXPECT_TRUE(secrets->calls.empty());  // both services untouched
    }
  }
}

// Save writes the current service, then removes the legacy entry. Each step's failure carries its
// own prefix, and a failed write returns before the removal.
TEST_F(CredentialStoreTest, save_failures) {
  secrets->write_failures[{kCurrent, "auth0_token"}] = kBoom;
  secrets->items[{kLegacy, "auth0_token"}] = "xx";
  EXPECT_EQ(store.save_secret(kAccessTokenEntry, "t").error(),
            "Failed to save auth0_token: Platform secure storage failure: boom");
  EXPECT_TRUE(secrets->items.contains({kLegacy, "auth0_token"}));  // a failed write keeps the legacy entry

  // A failing legacy delete is reported, but the new value is already stored.
  secrets->write_failures.clear();
  secrets->remove_failures[{kLegacy, "auth0_token"}] = kBoom;
  EXPECT_EQ(store.save_secret(kAccessTokenEntry, "t").error(),
            "Failed to delete credential: Platform secure storage failure: boom");
  EXPECT_EQ(secrets->items.at({kCurrent, "auth0_token"}), "t");
}

// Delete tries the current service and then the legacy one even after the first fails. Two
// failures are joined with "; legacy credential: ", and a single failure stands alone.
TEST_F(CredentialStoreTest, delete_runs_both_services_and_joins_their_failures) {
  secrets->remove_failures[{kCurrent, "auth0_token"}] = kBoom;
  secrets->remove_failures[{kLegacy, "auth0_token"}] = {SecretFailureKind::Failure, "Platform secure storage failure: bang"};
  EXPECT_EQ(store.delete_secret(kAccessTokenEntry).error(),
            "Failed to delete credential: Platform secure storage failure: boom; legacy credential: "
            "Failed to delete credential: Platform secure storage failure: bang");
  secrets->remove_failures.erase({kLegacy, "auth0_token"});
  EXPECT_EQ(store.delete_secret(kAccessTokenEntry).error(),
            "Failed to delete credential: Platform secure storage failure: boom");
}

// Clear goes through the access token, refresh token and user entries. A failure is prefixed with
// its entry name and does not stop the remaining deletes.
TEST_F(CredentialStoreTest, clear_attempts_every_key_after_a_failure) {
  for (auto key : {"auth0_token", "auth0_refresh_token", "auth0_user"}) secrets->items[{kCurrent, key}] = "v";
  secrets->remove_failures[{kCurrent, "auth0_token"}] = kBoom;
  auto cleared = store.clear_session_credentials();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error(), "auth0_token: Failed to delete credential: Platform secure storage failure: boom");
  EXPECT_FALSE(secrets->items.contains({kCurrent, "auth0_refresh_token"}));
  EXPECT_FALSE(secrets->items.contains({kCurrent, "auth0_user"}));
}

TEST_F(CredentialStoreTest, a_session_without_refresh_token_keeps_the_stored_one) {
  ASSERT_TRUE(store.save_session_credentials("a1", "r1", "{\"u\":1}"));
  // With no refresh token given, the stored one is left as it is, so r1 survives the save of a2.
  ASSERT_TRUE(store.save_session_credentials("a2", std::nullopt, "{\"u\":2}"));
  EXPECT_EQ(store.read_refresh_token(), text("r1"));
  auto both = store.read_session_credentials();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->access_token, "a2");
  EXPECT_EQ(both->user_json, "{\"u\":2}");

  // The first failure stops the sequence; what was written stays.
  secrets->write_failures[{kCurrent, "auth0_refresh_token"}] = kBoom;
  EXPECT_EQ(store.save_session_credentials("a3", "r3", "{}").error(),
            "Failed to save auth0_refresh_token: Platform secure storage failure: boom");
  // Writes go in the order access token, refresh token, user. a3 was written before the refresh
  // token write failed, and the user entry still holds the previous save.
  EXPECT_EQ(store.read_secret(kAccessTokenEntry), text("a3"));
  EXPECT_EQ(store.read_secret(kUserEntry), text("{\"u\":2}"));
}

// When storage is Unavailable, a read gives an absent value rather than an error and clear
// succeeds, but a save still reports the failure.
TEST_F(CredentialStoreTest, without_secure_storage_reads_are_absent_saves_fail_deletes_succeed) {
  secrets->everything_fails = SecretFailure{SecretFailureKind::Unavailable,
                                            "Couldn't access platform secure storage: no Secret Service"};
  EXPECT_EQ(store.read_secret(kUserEntry), kAbsent);
  EXPECT_EQ(store.save_secret(kAccessTokenEntry, "t").error(),
            "Failed to save auth0_token: Couldn't access platform secure storage: no Secret Service");
  EXPECT_TRUE(store.clear_session_credentials());
}

// Fields are written in declaration order with no whitespace, and the quotes in the name are
// escaped. The text reads back to an equal User.
TEST(User, serialises_compactly_in_field_order) {
  const User user{"auth0|1", "Ann \"A\"", "ann@example.com", "https://p/x.png", {"admin", "rec"}, true};
  const std::string text = serialize_user(user);
  EXPECT_EQ(text,
            "{\"id\":\"auth0|1\",\"name\":\"Ann \\\"A\\\"\",\"email\":\"ann@example.com\",\"picture\":\"https://p/x.png\","
            "\"roles\":[\"admin\",\"rec\"],\"emailVerified\":true}");
  EXPECT_EQ(deserialize_user(text), user);
}

TEST(User, deserialize_accepts_exactly_the_user_forms) {
  const std::string full =
      R"({"id":"1","name":"N","email":"e@x","picture":"p","roles":["r"],"emailVerified":false)";
  // Surrounding whitespace and unknown fields are accepted, as is the array form holding the six
  // fields in order.
  for (const std::string& text : {full + "}", " \n" + full + R"(,"extra":{"a":[1]}})" + "\t",
                                  std::string(R"(["1","N","e@x","p",["r"],false])")}) {
    SCOPED_TRACE(text);
    auto user = deserialize_user(text);
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, (User{"1", "N", "e@x", "p", {"r"}, false}));
  }

  struct Refused {
    std::string text;
    std::string error;  // the start of the reader's text
  };
  // Missing, null or mistyped fields, text after the value, repeated keys, a short array and empty
  // input are refused. Only the start of each error text is compared.
  const Refused refused[] = {
      {R"({"id":"1","name":"N","email":"e@x","picture":"p","emailVerified":false})",
       "missing field `roles` at line 1 column 71"},
      {R"({"id":"1","name":"N","email":"e@x","picture":null,"roles":[],"emailVerified":false})",
       "invalid type: null, expected a string"},
      {R"({"id":"1","name":"N","email":"e@x","picture":"p","roles":"r","emailVerified":false})",
       "invalid type: string \"r\", expected a sequence"},
      {full + "}x", "trailing characters"},
      {full + R"(,"id":"2"})", "duplicate field `id`"},
      {R"(["1","N","e@x","p",["r"]])", "invalid length 5, expected struct User with 6 elements"},
      {"", "syntax error while parsing value - unexpected end of input"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.text);
    auto user = deserialize_user(c.text);
    ASSERT_FALSE(user);
    EXPECT_TRUE(user.error().starts_with(c.error)) << user.error();
  }
}

}  // namespace
}  // namespace orvel::auth
