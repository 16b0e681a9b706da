// The first instance built as start-up builds it, here in the test process under the test display,
// and the real program launched a second time: a sign-in callback on that launch's command line
// ends it with 0 and reaches the waiting sign-in unchanged; no event, no focus on `main`.
#include "app/deep_links.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "auth/login_state.h"
#include "deployment.h"
#include "platform/single_instance.h"
#include "program_session.h"
#include "shell/embedded_assets.h"
#include "shell/generated_context.h"
#include "shell/gtk/gtk_app.h"
#include "support/temp_home.h"
#include "x11_windows.h"

#include <gdk/gdk.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace orvel::test {
namespace {
namespace fs = std::filesystem;

constexpr const char* kCallback = "orvel://callback?code=c&state=s";

// What the first instance showed over a callback launch followed by a plain one.
struct Observed {
  int callback_status = -1;
  bool sign_in_taken = false;  // the sign-in slot was emptied
  bool focused_after_callback = true;
  int plain_status = -1;
  bool focused_after_plain = false;
};

class CallbackLaunch : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display (scripts/with-test-services)";
    root_ = make_temp_dir("launch");
    // The single-instance socket lives in a runtime folder of this case's own.
    const fs::path runtime = root_ / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    auto instance = platform::SingleInstance::acquire(deployment::kIdentifier, {"orvel-recorder"});
    ASSERT_TRUE(instance) << instance.error();
    ASSERT_NE(*instance, nullptr);
    instance_ = std::move(*instance);
    auto built = shell::GtkApp::build(shell::build_generated_context(shell::embedded_assets()), {});
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    app_->set_command_handler(app::invoke_handler);
    app::listen_for_second_launches(*instance_, *app_);
    app_->on_window_event("main", [this](const shell::WindowEvent& event) {
      if (event.kind == shell::WindowEventKind::Focused) ++main_focus_ins_;
    });
    app_->listen("deep-link-received", [this](std::string_view payload) {
      std::lock_guard lock(heard_mutex_);
      deep_links_heard_.emplace_back(payload);
    });
  }

  // Runs the loop with the setup step as start-up does; `script` runs meanwhile on a thread of its
  // own, and the loop ends when it returns.
  void run(const std::function<void()>& script) {
    std::thread driver;
    const int status = app_->run([&](shell::App& running) {
      if (auto done = app::setup_app(running); !done) {
        ADD_FAILURE() << "setup failed: " << done.error();
        running.exit(1);
        return;
      }
      driver = std::thread([&] {
        script();
        running.run_on_main([&running] { running.exit(0); });
      });
    });
    if (driver.joinable()) driver.join();
    EXPECT_EQ(status, 0);
  }

  // `work`'s answer, computed on the main thread while the loop runs.
  bool on_main(std::function<bool()> work) {
    auto answer = std::make_shared<std::promise<bool>>();
    auto result = answer->get_future();
    app_->run_on_main([work = std::move(work), answer] { answer->set_value(work()); });
    return result.get();
  }

  void put_waiting_sign_in(auth::LoginReplySender sender) {
    auto login = app_->try_state<auth::LoginState>();
    ASSERT_TRUE(login);
    auto slot = login->slot().lock();
    ASSERT_TRUE(slot);
    **slot = std::move(sender);
  }

  bool sign_in_waiting() {
    auto slot = app_->try_state<auth::LoginState>()->slot().lock();
    return slot && (*slot)->has_value();
  }

  Observed callback_then_plain_launch() {
    Observed seen;
    unsigned long main_window = 0;
    // No window manager on the test display: the test moves the focus away from `main` itself, and
    // the pointer too, since where no window holds the focus it follows the pointer.
    EXPECT_TRUE(wait_until([&] {
      return on_main([&] {
        main_window = x11_.find(getpid(), kMainTitle);
        if (!main_window) return false;
        GdkDisplay* display = gdk_display_get_default();
        gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                        gdk_display_get_default_screen(display), 0, 0);
        // The focus request `main` was opened with must not land after the test's own.
        gdk_display_sync(display);
        x11_.take_focus();
        return !x11_.has_focus(main_window);
      });
    }));
    seen.callback_status = launch_program({kCallback}, root_);
    seen.sign_in_taken = wait_until([&] { return !sign_in_waiting(); });
    seen.focused_after_callback = on_main([&] {
      // Whatever the shell asked of the X server has reached it.
      gdk_display_sync(gdk_display_get_default());
      return x11_.has_focus(main_window);
    });
    // Tests running beside this one may take the focus at any moment; the focus-in that `main`
    // reports still shows the plain launch's request.
    const int focus_ins = main_focus_ins_;
    seen.plain_status = launch_program({}, root_);
    seen.focused_after_plain = wait_until([&] { return main_focus_ins_ > focus_ins; });
    return seen;
  }

  void expect_only_the_sign_in_took_the_callback(const Observed& seen) {
    EXPECT_EQ(seen.callback_status, 0);
    EXPECT_TRUE(seen.sign_in_taken);
    EXPECT_FALSE(seen.focused_after_callback);
    std::lock_guard lock(heard_mutex_);
    EXPECT_EQ(deep_links_heard_, std::vector<std::string>{});
    EXPECT_EQ(seen.plain_status, 0);
    EXPECT_TRUE(seen.focused_after_plain);
  }

  fs::path root_;
  std::unique_ptr<shell::GtkApp> app_;
  std::unique_ptr<platform::SingleInstance> instance_;
  X11Windows x11_;
  std::atomic<int> main_focus_ins_ = 0;
  std::mutex heard_mutex_;
  std::vector<std::string> deep_links_heard_;
};

TEST_F(CallbackLaunch, reaches_the_waiting_sign_in_raw) {
  auto channel = core::oneshot<auth::LoginReply>();
  Observed seen;
  run([&] {
    put_waiting_sign_in(std::move(channel.first));
    seen = callback_then_plain_launch();
  });
  expect_only_the_sign_in_took_the_callback(seen);
  const auto reply = channel.second.try_recv();
  ASSERT_TRUE(reply && *reply) << "nothing reached the sign-in";
  EXPECT_EQ(**reply, kCallback);
}

TEST_F(CallbackLaunch, for_a_sign_in_that_has_gone_is_dropped_and_later_launches_are_served) {
  Observed seen;
  run([&] {
    put_waiting_sign_in(core::oneshot<auth::LoginReply>().first);  // its receiver is gone at once
    seen = callback_then_plain_launch();
  });
  expect_only_the_sign_in_took_the_callback(seen);
}

}  // namespace
}  // namespace orvel::test
