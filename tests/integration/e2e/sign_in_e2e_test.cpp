// Signing in on the real GTK/WebKit shell under the test display, against the local identity
// provider: its authorise page in the `auth-login` window, the callback by redirect or by a
// second launch of the real program, overlapping sign-ins and cancelling.
#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "auth/login_flow.h"
#include "auth/credential_store.h"
#include "deployment.h"
#include "fakes/fake_secrets.h"
#include "fakes/identity_provider.h"
#include "platform/single_instance.h"
#include "program_session.h"
#include "shell/embedded_assets.h"
#include "shell/generated_context.h"
#include "shell/gtk/gtk_app.h"
#include "support/temp_home.h"

#include <future>
#include <regex>
#include <thread>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;
using shell::Json;
using Answer = std::shared_future<shell::InvokeResult>;

// Runs the GTK shell inside the test process with fake secrets and the local identity provider. It
// holds the program's single-instance claim, so a real second launch hands its arguments to this
// app.
class SignInWindow : public testing::Test {
 protected:
  void SetUp() override {
    // Without an X display the GTK app cannot be built, so the test is skipped.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display (scripts/with-test-services)";
    root_ = make_temp_dir("sign-in");
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    // The runtime directory is set owner-only, as XDG requires, and is exported before the
    // single-instance claim is made.
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto instance = platform::SingleInstance::acquire(deployment::kIdentifier, {"orvel-recorder"});
    // The claim must both succeed and come back as a non-null instance. Only then is this process
    // the first instance that later launches talk to.
    ASSERT_TRUE(instance && *instance);
    instance_ = std::move(*instance);
    // The secret backend and the identity provider are installed before the app is built.
    auth::use_secret_backend(secrets_);
    idp_.install();
    auto built = shell::GtkApp::build(shell::build_generated_context(shell::embedded_assets()), {});
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    app_->manage_new<auth::LoginState>();
    app_->set_command_handler(app::invoke_handler);
    // A second launch's arguments, such as the callback URL, reach this app's sign-in.
    app::listen_for_second_launches(*instance_, *app_);
  }

  // Runs the loop while `script` runs on a thread of its own; the loop ends when it returns.
  void run(const std::function<void()>& script) {
    std::thread driver;
    const int status = app_->run([&](shell::App& running) {
      // The script runs off the main thread so that it can block on answers while the loop keeps
      // serving them. Exit is then posted back to the main thread.
      driver = std::thread([&] {
        script();
        running.run_on_main([&running] { running.exit(0); });
      });
    });
    // The thread is joined only after the loop has ended.
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
  }

  Answer start(const std::string& command, Json args = Json::object()) {
    auto answer = std::make_shared<std::promise<shell::InvokeResult>>();
    Answer result = answer->get_future().share();
    // The command is handled on the main thread, as if it came from the "main" window. The shared
    // future lets the script wait on the answer after the call returns.
    app_->run_on_main([this, command, args, answer] {
      app_->handle_invoke(shell::Invoke{command, args, std::nullopt, "main"},
                          [answer](shell::InvokeResult r) { answer->set_value(std::move(r)); });
    });
    return result;
  }

  static std::optional<shell::InvokeResult> wait(const Answer& answer) {
    // Gives nullopt when no answer arrives within kPatience.
    if (answer.wait_for(kPatience) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  bool login_window_open() {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    // The window is looked up on the main thread while the caller blocks on the result. This only
    // works from the driver thread; called on the main thread it would never return.
    app_->run_on_main([this, answer] { answer->set_value(app_->has_window(auth::kLoginWindow)); });
    return result.get();
  }

  // The state of the authorise page's `visit`-th visit (1-based), once it has happened.
  std::string visited_state(std::size_t visit) {
    if (!wait_until([&] { return idp_.authorize_queries().size() >= visit; })) return {};
    std::smatch match;
    const std::string query = idp_.authorize_queries()[visit - 1];
    // Gives an empty string when the visit never happens or its query carries no alphanumeric
    // state.
    return std::regex_search(query, match, std::regex("(?:^|&)state=([A-Za-z0-9]+)")) ? match[1].str() : "";
  }

  void expect_signed_in(const std::optional<shell::InvokeResult>& answer) {
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_TRUE(*answer) << (*answer).error().dump();
    EXPECT_EQ((**answer)["user"]["email"], "ada@example.com");
    for (auto key : {auth::kAccessTokenEntry, auth::kRefreshTokenEntry, auth::kUserEntry})
      EXPECT_TRUE(secrets_->items.contains({std::string(auth::kCredentialService), std::string(key)})) << key;
  }

  fs::path root_;
  std::shared_ptr<FakeSecrets> secrets_ = std::make_shared<FakeSecrets>();
  FakeIdentityProvider idp_;
  std::unique_ptr<platform::SingleInstance> instance_;
  std::unique_ptr<shell::GtkApp> app_;
};

TEST_F(SignInWindow, the_authorise_page_redirecting_to_the_callback_signs_in) {
  std::optional<shell::InvokeResult> answer;
  bool window_gone = false;
  run([&] {
    answer = wait(start("login"));
    window_gone = wait_until([&] { return !login_window_open(); });
  });
  expect_signed_in(answer);
  EXPECT_TRUE(window_gone);
  EXPECT_EQ(idp_.count("/oauth/token"), 1u);
}

TEST_F(SignInWindow, a_second_launch_with_the_callback_completes_the_waiting_sign_in) {
  // With no redirect, the sign-in waits until the callback arrives by a second launch carrying the
  // first visit's state.
  idp_.set_authorize_redirects(false);
  std::optional<shell::InvokeResult> answer;
  int launch_status = -1;
  run([&] {
    auto login = start("login");
    const std::string state = visited_state(1);
    launch_status = launch_program({"orvel://callback?code=code-1&state=" + state}, root_);
    answer = wait(login);
  });
  EXPECT_EQ(launch_status, 0);
  expect_signed_in(answer);
}

TEST_F(SignInWindow, a_second_sign_in_while_the_first_window_closes_succeeds) {
  idp_.set_authorize_redirects(false);
  std::optional<shell::InvokeResult> first, second;
  run([&] {
    auto one = start("login");
    // The second sign-in starts only after the first has reached the authorise page, and this time
    // the page redirects.
    visited_state(1);
    idp_.set_authorize_redirects(true);
    auto two = start("login");
    first = wait(one);
    second = wait(two);
  });
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, shell::InvokeResult(std::unexpected(Json("Login cancelled"))));
  expect_signed_in(second);
}

TEST_F(SignInWindow, cancelling_closes_the_window) {
  idp_.set_authorize_redirects(false);
  std::optional<shell::InvokeResult> answer, cancelled;
  bool window_gone = false;
  run([&] {
    auto login = start("login");
    visited_state(1);
    // Cancelling answers null, ends the waiting sign-in with "Login cancelled", and leaves no
    // secret stored.
    cancelled = wait(start("cancel_login"));
    answer = wait(login);
    window_gone = wait_until([&] { return !login_window_open(); });
  });
  EXPECT_EQ(cancelled, std::optional(shell::InvokeResult(Json(nullptr))));
  EXPECT_EQ(answer, std::optional(shell::InvokeResult(std::unexpected(Json("Login cancelled")))));
  EXPECT_TRUE(window_gone);
  EXPECT_TRUE(secrets_->items.empty());
}

}  // namespace
}  // namespace orvel::test
