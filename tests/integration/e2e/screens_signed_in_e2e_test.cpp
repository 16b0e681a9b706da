// The screens of a signed-in person on the real program through WebDriver: signing in through the
// sign-in window against the local identity provider, recording from the window with tones on the
// test server's microphone and speakers, then the recording through the library (processing,
// preview, rename, upload to the local web service and blob store, delete), a setting kept across
// a restart, and signing out. The program is the test build that sends those requests to the
// stand-ins; its secrets go to the test services' keyring.
#include "auth/credential_store.h"
#include "deployment.h"
#include "fakes/blob_store.h"
#include "fakes/https_server.h"
#include "fakes/identity_provider.h"
#include "program_session.h"
#include "support/pulse_fixture.h"
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kInitiatePath = "/api/zentri/upload/initiate";
constexpr const char* kBusy = "Recording is still being post-processed. Please wait and try again.";

std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string css_text(const std::string& text) { return json(text).dump(); }

// The recording's row on the recordings screen.
std::string row(const std::string& filename) {
  return "[data-testid=recording-row][data-filename=" + css_text(filename) + "]";
}

class SignedInScreens : public ProgramSession {
 protected:
  void SetUp() override {
    web_.server().Post(kInitiatePath, [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        initiate_authorizations_.push_back(request.get_header_value("Authorization"));
      }
      response.set_content(json{{"id", "up-1"}, {"uploadUrl", blob_.upload_url()}}.dump(), "application/json");
    });
    // The upload's client trusts both stand-ins' authorities, as one bundle.
    const fs::path folder = make_temp_dir("seams");
    const auto web = web_.client_options(), blob = blob_.client_options();
    std::ofstream(folder / "upload-ca.pem") << std::ifstream(*web.ca_file).rdbuf() << std::ifstream(*blob.ca_file).rdbuf();
    auto connect_to = web.connect_to;
    connect_to.insert(connect_to.end(), blob.connect_to.begin(), blob.connect_to.end());
    const auto identity = idp_.seam();
    std::ofstream(folder / "seams.json")
        << json{{"identity",
                 {{"caFile", identity.http.ca_file->string()},
                  {"connectTo", identity.http.connect_to},
                  {"authorizeOrigin", identity.authorize_origin}}},
                {"upload", {{"caFile", (folder / "upload-ca.pem").string()}, {"connectTo", connect_to}}}}
               .dump();
    setenv("ORVEL_E2E_SEAMS", (folder / "seams.json").c_str(), 1);
    program_ = ORVEL_SEAMED_PROGRAM;
    ProgramSession::SetUp();
  }

  void TearDown() override {
    ProgramSession::TearDown();
    unsetenv("ORVEL_E2E_SEAMS");
    // The keyring is the test services' own: no account is left in it for the next test.
    (void)auth::credential_store().clear_session_credentials();
  }

  static fs::path recordings_folder() {
    return fs::path(std::getenv("XDG_DATA_HOME")) / "com.orvelhq.orvel-recorder/Recordings";
  }
  static fs::path settings_file() {
    return fs::path(std::getenv("XDG_DATA_HOME")) / "com.orvelhq.orvel-recorder/settings.json";
  }

  // Clicks the element `selector` inside the row of `filename`.
  void click_in_row(const std::string& filename, const std::string& selector) {
    click(row(filename) + " " + selector);
  }

  // Opens the account menu on the home screen and picks `entry`.
  void from_account_menu(const std::string& entry) {
    click("[aria-label='Account menu']");
    ASSERT_TRUE(session_->wait_for("document.querySelector('[data-testid=account-menu]') !== null"));
    session_->execute("[...document.querySelectorAll('[data-testid=account-menu] [role=menuitem]')]"
                      ".find((b) => b.textContent.includes(" + css_text(entry) + ")).click();");
  }

  std::vector<std::string> initiate_authorizations() {
    std::lock_guard lock(mutex_);
    return initiate_authorizations_;
  }

  FakeIdentityProvider idp_;
  FakeBlobStore blob_;
  std::mutex mutex_;
  std::vector<std::string> initiate_authorizations_;
  FakeHttpsServer web_{{"app.zentri.io"}};  // last: stopped before what its handler uses goes away
};

TEST_F(SignedInScreens, sign_in_record_then_the_library_a_setting_across_a_restart_and_sign_out) {
  TonePlayer speakers("speakers", 880.0, 0.5f);

  // Signing in: the authorise page in the sign-in window sends it on to the callback.
  click("[aria-label='Sign in to application']");
  ASSERT_TRUE(session_->wait_for("document.querySelector('[data-testid=home]') !== null"))
      << session_->execute("return document.body.innerText;").dump();
  EXPECT_EQ(idp_.count("/oauth/token"), 1u);
  click("[aria-label='Account menu']");
  ASSERT_TRUE(shows("[data-testid=account-menu]", "ada@example.com"));
  click("[aria-label='Account menu']");

  ASSERT_NO_FATAL_FAILURE(pick_test_devices());
  // To the library as soon as the recording runs, before any pause: the recording being made is
  // not listed, and the upload refuses its file.
  ASSERT_NO_FATAL_FAILURE(start_from_recorder_panel());
  click("[aria-label='View recordings']");
  ASSERT_TRUE(shows("[data-testid=recordings]", "No recordings yet"));
  const std::string live = session_->execute_async("window.__ORVEL__.invoke('status_recording')")["filename"];
  const auto upload = session_->execute_async("window.__ORVEL__.invoke('upload_recording', {filename: " +
                                              css_text(live + ".wav") + ", apiUrl: " +
                                              css_text(deployment::kApiBaseUrl) + "})");
  EXPECT_EQ(upload, json({{"rejected", kBusy}}));
  EXPECT_TRUE(initiate_authorizations().empty());
  click("[aria-label='Back to home']");
  ASSERT_NO_FATAL_FAILURE(five_seconds_with_a_pause());

  // To the library while recording: the recording in progress is not listed.
  click("[aria-label='View recordings']");
  ASSERT_TRUE(shows("[data-testid=recordings]", "No recordings yet"));
  session_->execute(R"js(
    window.__processing = [];
    new MutationObserver(() => {
      for (const row of document.querySelectorAll('[data-testid=recording-row]')) {
        if (row.textContent.includes('Processing') && !window.__processing.includes(row.dataset.filename))
          window.__processing.push(row.dataset.filename);
      }
    }).observe(document.body, {subtree: true, childList: true, characterData: true});
  )js");
  // Stopped while the library shows (with the stop command the recorder panel sends; the panel is
  // on the home screen): the recording shows as processing until its final file is written.
  const auto stopped = session_->execute_async("window.__ORVEL__.invoke('stop_recording')");
  ASSERT_EQ(stopped, nullptr) << stopped.dump();
  ASSERT_TRUE(wait_for_event("recording-normalized"));
  const auto normalized = events("recording-normalized");
  ASSERT_EQ(normalized.size(), 1u) << normalized.dump();
  ASSERT_EQ(normalized[0]["success"], true) << normalized.dump();
  const std::string filename = normalized[0]["filename"].get<std::string>();
  const std::string stem = filename.substr(0, filename.rfind('.'));
  ASSERT_TRUE(session_->wait_for("document.querySelector(" + css_text(row(filename)) + ") !== null"));
  EXPECT_EQ(session_->execute("return document.querySelector(" + css_text(row(filename)) +
                              ").textContent.includes('Processing');"),
            false);
  EXPECT_EQ(session_->execute("return window.__processing;"), json::array({stem + ".wav"}));

  // Preview: the web view's media element plays the recording, and stops when asked.
  session_->execute(R"js(
    window.__players = [];
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      if (!window.__players.includes(this)) window.__players.push(this);
      return play.call(this);
    };
  )js");
  // A person's click: the page may play sound only in answer to one.
  ASSERT_TRUE(session_->click(row(filename) + " [aria-label='Preview first 30 seconds']"));
  ASSERT_TRUE(session_->wait_for("window.__players.length === 1 && window.__players[0].currentTime > 0.5"))
      << session_->execute("return document.querySelector('[data-testid=toast]')?.textContent ?? '';").dump();
  click_in_row(filename, "[aria-label='Stop Preview']");
  ASSERT_TRUE(session_->wait_for("window.__players[0].paused"));
  ASSERT_TRUE(session_->wait_for("document.querySelector(" +
                                 css_text(row(filename) + " [aria-label='Preview first 30 seconds']") + ") !== null"));

  // Rename: the file and its side file take the new name.
  const std::string renamed = "Weekly call.opus";
  click_in_row(filename, "[title='Click to rename']");
  ASSERT_TRUE(session_->wait_for("document.querySelector('[aria-label=\"New name\"]') !== null"));
  session_->execute(R"js(
    const field = document.querySelector('[aria-label="New name"]');
    field.value = 'Weekly call';
    field.dispatchEvent(new Event('input', {bubbles: true}));
  )js");
  click_in_row(filename, "[aria-label='Save']");
  ASSERT_TRUE(session_->wait_for("document.querySelector(" + css_text(row(renamed)) + ") !== null"));
  EXPECT_TRUE(fs::exists(recordings_folder() / renamed));
  EXPECT_TRUE(fs::exists(recordings_folder() / "Weekly call.orvel-recording.json"));
  EXPECT_FALSE(fs::exists(recordings_folder() / filename));

  // Upload: the web service is asked with the signed-in account's token, and the blob it hands
  // out ends up holding the file.
  click_in_row(renamed, "[aria-label='Upload']");
  ASSERT_TRUE(shows("[role=dialog]", "Recording \"Weekly call\" uploaded successfully."))
      << session_->execute("return document.querySelector('[data-testid=toast]')?.textContent ?? '';").dump();
  const auto authorizations = initiate_authorizations();
  ASSERT_EQ(authorizations.size(), 1u);
  EXPECT_TRUE(authorizations[0].starts_with("Bearer ey")) << authorizations[0];
  EXPECT_EQ(blob_.blob(), std::optional(file_bytes(recordings_folder() / renamed)));
  click("[aria-label='Return to Recording Page']");

  // Delete, once confirmed: the row, the file and its side file go.
  click_in_row(renamed, "[aria-label='Delete']");
  click("[data-testid=modal-confirm]");
  ASSERT_TRUE(session_->wait_for("document.querySelector(" + css_text(row(renamed)) + ") === null"));
  EXPECT_TRUE(fs::is_empty(recordings_folder())) << recordings_folder();

  // A setting changed on the settings screen is there again after a restart, still signed in.
  click("[aria-label='Back to home']");
  ASSERT_NO_FATAL_FAILURE(from_account_menu("User Settings"));
  const std::string notifications = "[data-testid=setting-enableNotifications] [role=switch]";
  ASSERT_TRUE(session_->wait_for("document.querySelector(" + css_text(notifications) + ")?.checked === true"));
  click(notifications);
  // Saved before the program is ended.
  ASSERT_TRUE(wait_until([&] {
    const auto saved = json::parse(file_bytes(settings_file()), nullptr, false);
    if (!saved.is_array()) return false;
    for (const auto& setting : saved)
      if (setting.value("key", "") == "enableNotifications") return setting.value("value", json()) == json{{"boolean", false}};
    return false;
  }));
  restart();
  ASSERT_TRUE(session_->wait_for("document.querySelector('[data-testid=home]') !== null"))
      << session_->execute("return document.body.innerText;").dump();
  ASSERT_NO_FATAL_FAILURE(from_account_menu("User Settings"));
  ASSERT_TRUE(session_->wait_for("document.querySelector(" + css_text(notifications) + ") !== null"));
  EXPECT_EQ(session_->execute("return document.querySelector(" + css_text(notifications) + ").checked;"), false);

  // Signing out revokes the refresh token and leaves the keyring without the account.
  click("[aria-label='Back to home']");
  ASSERT_NO_FATAL_FAILURE(from_account_menu("Log Out"));
  ASSERT_TRUE(session_->wait_for("location.pathname === '/login'"));
  EXPECT_TRUE(wait_until([&] { return idp_.count("/oauth/revoke") == 1; }));
  for (auto key : {auth::kAccessTokenEntry, auth::kRefreshTokenEntry, auth::kUserEntry})
    EXPECT_EQ(auth::read_secret(key), auth::SecretRead(std::nullopt)) << key;
}

}  // namespace
}  // namespace orvel::test
