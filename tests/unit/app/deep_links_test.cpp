/*
 * Tests how deep-link addresses reach the program: on_deep_link_urls reads a JSON array text, and
 * handle_single_instance reads the argument list of a second launch. A callback address goes to
 * the sign-in parked as a oneshot sender in LoginState's slot, which empties the slot; anything
 * else that parses as an address is announced as a "deep-link-received" event. A second launch
 * focuses the window unless its callback was handed to a waiting sign-in or dropped, and it brings
 * `main` back when that window has been closed.
 */
#include "app/deep_links.h"

#include "audio/recording/active_recording.h"
#include "audio/recording/recording_state.h"
#include "auth/login_state.h"
#include "shell/headless_app.h"

#include <gtest/gtest.h>

using orvel::shell::HeadlessApp;
using orvel::shell::Json;
namespace auth = orvel::auth;

namespace {

class DeepLinks : public testing::Test {
 protected:
  void SetUp() override {
    app_.manage_new<auth::LoginState>();
    (void)app_.create_window(orvel::shell::make_window_config("main"));
    // Cleared after the window is made, so event checks see only what the code under test emits.
    app_.clear_events();
  }
  // Parks a waiting sign-in and returns its receiving end.
  auth::LoginReplyReceiver wait_for_login() {
    // The sender goes into LoginState's slot for the code under test to find; the receiver stays
    // with the test to show what was delivered.
    auto [sender, receiver] = orvel::core::oneshot<auth::LoginReply>();
    auto state = app_.try_state<auth::LoginState>();
    **state->slot().lock() = std::move(sender);
    return std::move(receiver);
  }
  std::vector<std::string> deep_link_events() {
    std::vector<std::string> urls;
    for (const auto& e : app_.events_named("deep-link-received")) urls.push_back(e.payload.get<std::string>());
    return urls;
  }
  HeadlessApp app_;
};

const std::string kCallback = "orvel://callback?code=c&state=s";

TEST_F(DeepLinks, CallbackGoesToTheWaitingSignInAndNothingIsEmitted) {
  auto reply = wait_for_login();
  orvel::app::on_deep_link_urls(app_, Json::array({kCallback}).dump());
  // try_recv does not block, so a value here also shows the delivery happened inside
  // on_deep_link_urls.
  auto received = reply.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->value(), kCallback);
  EXPECT_TRUE(deep_link_events().empty());
  // The slot is empty afterwards: the same address again is only announced.
  orvel::app::on_deep_link_urls(app_, Json::array({kCallback}).dump());
  EXPECT_EQ(deep_link_events(), std::vector<std::string>{kCallback});
}

TEST_F(DeepLinks, PayloadTable) {
  struct Case {
    std::string payload;
    std::vector<std::string> announced;
  } cases[] = {
      {Json::array({kCallback}).dump(), {kCallback}},  // nobody waiting
      {Json::array({"https://example.com/a", kCallback}).dump(), {"https://example.com/a"}},
      {R"({"url": "orvel://callback"})", {}},
      {R"("orvel://callback")", {}},
      {"[]", {}},
      {"not json", {}},
      {"[1]", {}},
      {R"(["not a url"])", {}},
      // Parses, but has no serialisation: a path starting "//" with no host.
      {R"(["x:/..///a"])", {}},
  };
  // Events are cleared per case. Only the first array entry is handled: in the second case the
  // callback after the https address is not announced, and "[1]" yields nothing.
  for (const auto& c : cases) {
    app_.clear_events();
    orvel::app::on_deep_link_urls(app_, c.payload);
    EXPECT_EQ(deep_link_events(), c.announced) << c.payload;
  }
}

TEST_F(DeepLinks, SecondLaunchDeliversTheFirstCallbackArgumentUnchanged) {
  auto reply = wait_for_login();
  const std::string raw = "orvel://callback?code=a%20b&state=s";
  // The callback is the third argument, after the executable and a flag, and it arrives with its
  // "%20" kept as is.
  orvel::app::handle_single_instance(app_, {"/usr/bin/orvel-recorder", "--flag", raw}, "/");
  auto received = reply.try_recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->value(), raw);
  // Handing the callback to the waiting sign-in takes the place of focusing the window.
  EXPECT_TRUE(app_.focus_requests().empty());
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(DeepLinks, SecondLaunchFocusRules) {
  struct Case {
    std::vector<std::string> args;
    bool focused;
  } cases[] = {
      {{"/usr/bin/orvel-recorder"}, true},
      {{"orvel://callback?code=c"}, true},                              // only in the executable's place
      {{"/usr/bin/orvel-recorder", "ORVEL://CALLBACK?code=c"}, true},  // the prefix is case-sensitive
      {{"/usr/bin/orvel-recorder", kCallback}, false},                 // no sign-in waiting: dropped
  };
  for (const auto& c : cases) {
    // Focus requests pile up across cases on the one fixture app, so each case counts only the
    // ones it added.
    const auto before = app_.focus_requests().size();
    orvel::app::handle_single_instance(app_, c.args, "/");
    EXPECT_EQ(app_.focus_requests().size() - before, c.focused ? 1u : 0u) << c.args.back();
  }
}

// After a quit the program may still be finishing a recording with no window: a launch then
// brings `main` back, guarded like the first one, and a callback still reaches the sign-in.
TEST_F(DeepLinks, ALaunchWhileMainHasGoneOpensItAgain) {
  app_.manage_new<orvel::recording::RecordingState>();
  struct Case {
    std::vector<std::string> args;
    bool delivered;
  } cases[] = {
      {{"/usr/bin/orvel-recorder"}, false},
      {{"/usr/bin/orvel-recorder", kCallback}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // With no recording active the close succeeds, so each case starts with `main` gone.
    ASSERT_TRUE(app_.request_close("main"));
    auto reply = wait_for_login();
    orvel::app::handle_single_instance(app_, c.args, "/");
    ASSERT_TRUE(app_.has_window("main"));
    const auto received = reply.try_recv();
    // True only when a reply arrived and holds a value rather than an error; a plain launch leaves
    // the parked sender untouched.
    EXPECT_EQ(received && *received, c.delivered);

    // The reset at the end is needed: with `active` still set, the next case's first close would
    // be refused.
    auto recording = app_.try_state<orvel::recording::RecordingState>();
    (*recording->lock())->active = std::make_shared<orvel::recording::ActiveRecording>();
    EXPECT_FALSE(app_.request_close("main")) << "the close guard is not on the window brought back";
    (*recording->lock())->active.reset();
  }
}

TEST_F(DeepLinks, PoisonedSlotIsLoggedAndTheUrlAnnounced) {
  auto state = app_.try_state<auth::LoginState>();
  try {
    // The guard is destroyed while the exception unwinds, which leaves the slot's lock poisoned
    // for what follows.
    auto guard = state->slot().lock();
    throw std::runtime_error("panic while holding the slot");
  } catch (const std::runtime_error&) {
  }
  // With the slot unusable the callback cannot reach a sign-in, so it is announced like any other
  // address.
  orvel::app::on_deep_link_urls(app_, Json::array({kCallback}).dump());
  EXPECT_EQ(deep_link_events(), std::vector<std::string>{kCallback});
  // The error text is built from the reason given: "cancelling login" gives "Login state lock
  // poisoned while cancelling login".
  auto taken = auth::lock_login_state(*state, "cancelling login");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Login state lock poisoned while cancelling login");
}

}  // namespace
