// The real program's own page through WebDriver: it boots under the program's policy, calls the
// native side through the bridge, and hears the native side's events.
#include "deployment.h"
#include "program_session.h"

namespace orvel::test {
namespace {

class Interface : public ProgramSession {};

TEST_F(Interface, the_page_loads_answers_through_the_bridge_and_hears_native_events) {
  // The page's own markup: its loading screen until the session restore ends, then
  // sign-in, where the route guard sends a visitor without a session.
  ASSERT_TRUE(session_->wait_for(
      "document.querySelector('[data-testid=loading-screen], [data-testid=login]') !== null"));
  ASSERT_TRUE(session_->wait_for("document.querySelector('[data-testid=login]') !== null"));
  EXPECT_EQ(session_->title(), kMainTitle);

  EXPECT_EQ(session_->execute_async("window.__ORVEL__.invoke('shell|app_version')"), deployment::kVersion);

  // A listener registered through the page's bridge hears the status the native side emits.
  ASSERT_EQ(session_->execute_async(R"js((async () => {
    window.__statuses = [];
    await window.__ORVEL__.listen("recording-status", (e) => window.__statuses.push(e.payload.status));
    return true;
  })())js"), true);
  const nlohmann::json started = start_recording();
  ASSERT_TRUE(started.is_null()) << started.dump();
  EXPECT_TRUE(session_->wait_for("window.__statuses.includes('recording')"));
  EXPECT_TRUE(session_->execute_async("window.__ORVEL__.invoke('stop_recording')").is_null());
  EXPECT_TRUE(session_->wait_for("window.__statuses.includes('stopped')"));
}

}  // namespace
}  // namespace orvel::test
