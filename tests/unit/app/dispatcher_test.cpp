#include "app/dispatcher.h"

#include "app/state.h"
#include "auth/login_state.h"
#include "shell/headless_app.h"

#include <gtest/gtest.h>

using orvel::shell::HeadlessApp;
using orvel::shell::Json;
namespace auth = orvel::auth;

namespace {

class Dispatcher : public testing::Test {
 protected:
  void SetUp() override {
    app_.set_command_handler(orvel::app::invoke_handler);
    (void)app_.create_window(orvel::shell::make_window_config("main"));
  }
  void manage_all() {
    app_.manage_new<orvel::AppState>();
    app_.manage_new<orvel::RecordingState>();
    app_.manage_new<orvel::RecordingProcessingState>();
    app_.manage_new<auth::LoginState>();
    app_.manage_new<auth::JwksCache>();
  }
  HeadlessApp app_;
};

TEST_F(Dispatcher, NamesMatchExactly) {
  for (const char* name : {"Cancel_login", "cancel_login ", "", "CANCEL_LOGIN"}) {
    auto answer = app_.call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), Json(std::string("Command ") + name + " not found"));
  }
}

TEST_F(Dispatcher, MissingStateIsNamedWithFieldAndCommand) {
  auto answer = app_.call("cancel_login");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            Json("state not managed for field `loginState` on command `cancel_login`. You must call `.manage()` "
                 "before using this command"));
}

TEST_F(Dispatcher, CancelLoginWithNothingPendingAnswersNull) {
  manage_all();
  auto answer = app_.call("cancel_login", Json{{"extra", 1}});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
}

TEST_F(Dispatcher, CancelLoginFailsTheWaitingSignInAndClosesItsWindowOnce) {
  manage_all();
  (void)app_.create_window(orvel::shell::make_window_config("auth-login"));
  auto [sender, receiver] = orvel::core::oneshot<auth::LoginReply>();
  **app_.try_state<auth::LoginState>()->slot().lock() = std::move(sender);

  ASSERT_TRUE(app_.call("cancel_login"));
  auto reply = receiver.try_recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, auth::LoginReply(std::unexpected(std::string("Login cancelled"))));
  app_.run_pending();
  EXPECT_FALSE(app_.has_window("auth-login"));
  // Twice in a row: nothing left to cancel.
  auto again = app_.call("cancel_login");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_null());
}

TEST_F(Dispatcher, FocusLoginWindowNeverFails) {
  EXPECT_EQ(app_.call("focus_login_window"), orvel::shell::InvokeResult(Json(nullptr)));
  (void)app_.create_window(orvel::shell::make_window_config("auth-login"));
  EXPECT_EQ(app_.call("focus_login_window"), orvel::shell::InvokeResult(Json(nullptr)));
  EXPECT_EQ(app_.focus_requests(), std::vector<std::string>{"auth-login"});
}

}  // namespace
