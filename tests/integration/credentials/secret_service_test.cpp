// The credential store on a real Secret Service (the test services' unlocked gnome-keyring), and
// on session buses without one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <fstream>
#include <unistd.h>

#include "auth/credential_store.h"
#include "platform/text_encoding.h"
#include "support/command_output.h"
#include "support/temp_home.h"

namespace orvel::auth {
namespace {

// Keys of this process only: test cases run in parallel against one keyring.
std::string key(const char* name) { return fmt::format("orvel_test_{}_{}", getpid(), name); }

// Keeps only the command's output.
std::string run(const std::string& command) { return test::run_command(command).output; }

TEST(SecretService, stores_reads_and_deletes_in_the_default_collection) {
  // These tests need the session bus that the test-services script provides.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside scripts/with-test-services";
  const CredentialStore& store = credential_store();
  const std::string token = key("token");
  // Non-ASCII UTF-8 bytes check that the value round-trips byte for byte.
  const std::string value = "eyJ.t\xC3\xB6ken.sig";

  ASSERT_TRUE(store.save_secret(token, value));
  EXPECT_EQ(*store.read_secret(token), value);
  // Other Secret Service clients find it by its attributes.
  EXPECT_EQ(run("secret-tool lookup service orvel-recorder-utf8 entry " + token), value);

  ASSERT_TRUE(store.delete_secret(token));
  EXPECT_EQ(*store.read_secret(token), std::nullopt);
  // A second delete of a key that is already gone also succeeds.
  EXPECT_TRUE(store.delete_secret(token));  // deleting what is gone is fine
}

TEST(SecretService, a_legacy_entry_is_read_then_replaced_on_save) {
  auto backend = platform::secret_service_backend();
  const CredentialStore store(backend);
  const std::string user = key("user");
  // The legacy service holds UTF-16LE text; the store is expected to read it back as UTF-8.
  ASSERT_TRUE(backend->write(kLegacyCredentialService, user, platform::utf8_to_utf16le("{\"legacy\":true}")));

  EXPECT_EQ(*store.read_secret(user), "{\"legacy\":true}");
  ASSERT_TRUE(store.save_secret(user, "{\"current\":true}"));
  // Saving wrote the entry under the current service and removed the legacy copy.
  EXPECT_EQ(*backend->read(kLegacyCredentialService, user), std::nullopt);
  EXPECT_EQ(*store.read_secret(user), "{\"current\":true}");
  // Removes the test's key from the shared keyring.
  EXPECT_TRUE(store.delete_secret(user));
}

TEST(SecretService, invalid_utf8_in_the_keyring_is_reported_not_returned) {
  auto backend = platform::secret_service_backend();
  const std::string user = key("bad");
  // Writes raw bytes under the current service that are not valid UTF-8.
  ASSERT_TRUE(backend->write(kCredentialService, user, "\xFF\xFE"));
  // Reading fails with an error that names the entry, and the bytes are not returned.
  EXPECT_EQ(CredentialStore(backend).read_secret(user).error(), fmt::format("Stored {} is not valid UTF-8", user));
  // An entry that cannot be decoded can still be deleted.
  EXPECT_TRUE(CredentialStore(backend).delete_secret(user));
}

// A session bus of our own with nothing on it (and nothing it could start).
class BusWithoutSecretService : public testing::Test {
 protected:
  void SetUp() override {
    const auto dir = test::make_temp_dir("bus");
    const auto config = dir / "session.conf";
    // The bus listens in a fresh temporary directory and allows everything, but no service is
    // registered on it.
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    // --print-address and --print-pid write the address line first, then the PID line; the two
    // lines below split them in that order.
    const std::string out = run("dbus-daemon --fork --config-file=" + config.string() + " --print-address=1 --print-pid=1");
    const auto newline = out.find('\n');
    ASSERT_NE(newline, std::string::npos) << out;
    address_ = out.substr(0, newline);
    pid_ = std::atoi(out.c_str() + newline + 1);
    // Points the session bus environment variable at this bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    // Stops the forked daemon, if its PID was read.
    if (pid_ > 0) kill(pid_, SIGTERM);
  }
  std::string address_;
  pid_t pid_ = 0;
};

TEST_F(BusWithoutSecretService, reads_are_absent_saves_fail_deletes_succeed) {
  const CredentialStore& store = credential_store();
  EXPECT_EQ(*store.read_secret(kUserEntry), std::nullopt);
  auto both = store.read_session_credentials();
  ASSERT_TRUE(both) << both.error();
  // With no Secret Service on the bus, neither the access token nor the user is found, and the
  // read is not an error.
  EXPECT_FALSE(both->access_token || both->user_json);

  auto saved = store.save_secret(kAccessTokenEntry, "t");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("Failed to save auth0_token: Couldn't access platform secure storage: "))
      << saved.error();
  // Clearing succeeds even though nothing could be reached.
  EXPECT_TRUE(store.clear_session_credentials());
}

TEST(NoSessionBus, reads_are_absent) {
  // An address whose socket does not exist, so there is no bus to connect to.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-bus", 1);
  unsetenv("DISPLAY");
  EXPECT_EQ(*read_secret(kUserEntry), std::nullopt);
  // A save names the entry, and the reason follows the fixed prefix.
  EXPECT_TRUE(credential_store().save_secret(kUserEntry, "{}").error().starts_with(
      "Failed to save auth0_user: Couldn't access platform secure storage: "));
}

}  // namespace
}  // namespace orvel::auth
