// The headless shell that every other subsystem's unit tests use: managed state, windows,
// events and the main-thread queue.
#include "shell/headless_app.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <future>

namespace orvel::shell {
namespace {

// A type no test here manages beforehand, so each fresh HeadlessApp starts without it.
struct Counter {
  int value = 0;
};

// try_state gives a null pointer for an unmanaged type. state<T>(field, command) instead returns
// an error that names the field and command that asked for it.
TEST(ManagedStateTest, first_value_of_a_type_wins_and_a_missing_type_names_field_and_command) {
  HeadlessApp app;
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  auto missing = app.state<Counter>("state", "get_settings");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "state not managed for field `state` on command `get_settings`. You must call `.manage()` before "
            "using this command");

  // manage_new returns false for a type already managed and keeps the first value: Counter{2} is
  // dropped and value stays 1.
  EXPECT_TRUE(app.manage_new<Counter>(Counter{1}));
  EXPECT_FALSE(app.manage_new<Counter>(Counter{2}));
  EXPECT_EQ(app.try_state<Counter>()->value, 1);
  // On success state yields a pointer to the stored value, hence the double dereference.
  EXPECT_EQ((*app.state<Counter>("state", "x"))->value, 1);
}

// create_window refuses a second window under a label already in use, so the first main window
// (width 900) stays.
TEST(HeadlessWindowsTest, windows_are_created_once_per_label_and_recorded) {
  HeadlessApp app;
  auto main_config = make_window_config("main");
  main_config.width = 900;
  ASSERT_TRUE(app.create_window(main_config));
  EXPECT_FALSE(app.create_window(make_window_config("main")));
  ASSERT_TRUE(app.create_window(make_window_config("auth-login", "https://id.example.com/")));

  // Labels come back sorted, auth-login before main, not in creation order.
  EXPECT_EQ(app.window_labels(), (std::vector<std::string>{"auth-login", "main"}));
  EXPECT_EQ(app.created_windows().size(), 2u);
  EXPECT_EQ(app.window_config("main")->width, 900);
  EXPECT_EQ(app.window_url("main"), "orvel-ui://localhost/");
  EXPECT_EQ(app.window_url("auth-login"), "https://id.example.com/");
  // Unknown labels fail rather than creating a window.
  EXPECT_FALSE(app.focus_window("nope"));
  EXPECT_FALSE(app.close_window("nope"));
}

TEST(HeadlessWindowsTest, the_navigation_handler_sees_every_url_and_can_cancel) {
  HeadlessApp app;
  std::vector<std::string> asked;
  auto login = make_window_config("auth-login", "https://id.example.com/authorize");
  login.on_navigation = [&](std::string_view url) {
    asked.emplace_back(url);
    return !url.starts_with("orvel://callback");
  };
  ASSERT_TRUE(app.create_window(login));
  EXPECT_TRUE(app.page_navigates("auth-login", "https://id.example.com/login"));
  // page_navigates reports the handler's answer. A refused navigation leaves the window where it
  // was, so its URL stays at the login page.
  EXPECT_FALSE(app.page_navigates("auth-login", "orvel://callback?code=1"));
  EXPECT_EQ(app.window_url("auth-login"), "https://id.example.com/login");
  // The handler also sees the URL the window was created with, before any page navigation.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://id.example.com/authorize", "https://id.example.com/login",
                                             "orvel://callback?code=1"}));

  // `main` keeps to the embedded assets: links out go to the system, the rest nowhere.
  ASSERT_TRUE(app.create_window(make_window_config("main")));
  // For main, its own orvel-ui origin loads in the window. An https link goes to the system opener
  // and is refused in the window, and a file URL is refused outright.
  EXPECT_TRUE(app.page_navigates("main", "orvel-ui://localhost/settings"));
  EXPECT_FALSE(app.page_navigates("main", "https://example.com/help"));
  EXPECT_FALSE(app.page_navigates("main", "file:///etc/passwd"));
  EXPECT_EQ(app.window_url("main"), "orvel-ui://localhost/settings");
  // Only the https link reached the opener; the file URL was not passed on.
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://example.com/help"});
}

TEST(HeadlessWindowsTest, close_window_destroys_after_the_current_work) {
  HeadlessApp app;
  ASSERT_TRUE(app.create_window(make_window_config("auth-login")));
  std::vector<WindowEventKind> seen;
  app.on_window_event("auth-login", [&](const WindowEvent& e) { seen.push_back(e.kind); });

  // close_window only queues the destruction, so the window stays until run_pending drains the
  // queue. Its handler then sees Destroyed alone, with no CloseRequested, and the label is
  // recorded as a close request.
  ASSERT_TRUE(app.close_window("auth-login"));
  EXPECT_TRUE(app.has_window("auth-login"));  // still there until the queue runs
  app.run_pending();
  EXPECT_FALSE(app.has_window("auth-login"));
  EXPECT_EQ(seen, std::vector<WindowEventKind>{WindowEventKind::Destroyed});
  EXPECT_EQ(app.close_requests(), std::vector<std::string>{"auth-login"});
}

TEST(HeadlessWindowsTest, a_close_request_can_be_prevented_by_a_handler) {
  HeadlessApp app;
  ASSERT_TRUE(app.create_window(make_window_config("main")));
  int refusals_left = 1;
  std::vector<WindowEventKind> seen;
  app.on_window_event("main", [&](const WindowEvent& e) {
    seen.push_back(e.kind);
    // refusals_left-- > 0 is true once (1 > 0) and false after (0 > 0), so only the first request
    // is refused, by setting the shared prevent_close flag.
    if (e.kind == WindowEventKind::CloseRequested && refusals_left-- > 0) *e.prevent_close = true;
  });

  // request_close runs the handlers at once and returns false when one prevented the close. The
  // second request destroys the window without draining the queue, unlike close_window.
  EXPECT_FALSE(app.request_close("main"));
  EXPECT_TRUE(app.has_window("main"));
  EXPECT_TRUE(app.request_close("main"));
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                WindowEventKind::Destroyed}));
}

TEST(HeadlessWindowsTest, focus_requests_are_recorded_and_reported) {
  HeadlessApp app;
  ASSERT_TRUE(app.create_window(make_window_config("main")));
  int focused = 0;
  app.on_window_event("main", [&](const WindowEvent& e) { focused += e.kind == WindowEventKind::Focused; });
  // focus_window both fires a Focused event and records the label.
  ASSERT_TRUE(app.focus_window("main"));
  EXPECT_EQ(focused, 1);
  EXPECT_EQ(app.focus_requests(), std::vector<std::string>{"main"});
}

TEST(HeadlessEventsTest, events_are_recorded_with_their_target) {
  HeadlessApp app;
  ASSERT_TRUE(app.create_window(make_window_config("main")));
  // emit_all is recorded with no target (nullopt), while emit_to records the window label.
  ASSERT_TRUE(app.emit_all("send-error", {{"message", "m"}}));
  ASSERT_TRUE(app.emit_to("main", "recording-status", {{"state", "idle"}}));
  // A failed emit returns false and leaves the record untouched, so only the first two events
  // remain.
  EXPECT_FALSE(app.emit_to("auth-login", "x", nullptr));  // no such window: nothing recorded
  EXPECT_FALSE(app.emit_all("x", Json("\xFF not UTF-8")));  // cannot be serialised: nothing recorded

  auto events = app.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[0].payload, (Json{{"message", "m"}}));
  EXPECT_EQ(events[1].target, "main");
  // events_named filters the record by event name.
  EXPECT_EQ(app.events_named("recording-status").size(), 1u);
  app.clear_events();
  EXPECT_TRUE(app.events().empty());
}

TEST(HeadlessEventsTest, native_listeners_hear_emitted_events_until_they_unlisten) {
  HeadlessApp app;
  ASSERT_TRUE(app.create_window(make_window_config("main")));
  std::vector<std::string> heard;
  // Native listeners get the payload as serialised JSON text, not as a Json value.
  const auto id = app.listen("deep-link://new-url", [&](std::string_view payload) { heard.emplace_back(payload); });
  ASSERT_TRUE(app.emit_all("deep-link://new-url", Json::array({"orvel://callback?code=1"})));
  // An event sent to one window still reaches the native listener, so the empty array is heard.
  // The event named "other" is not heard.
  ASSERT_TRUE(app.emit_to("main", "deep-link://new-url", Json::array()));
  ASSERT_TRUE(app.emit_all("other", 1));
  app.unlisten(id);
  // After unlisten the same event is emitted but not heard, leaving two entries.
  ASSERT_TRUE(app.emit_all("deep-link://new-url", Json::array()));
  EXPECT_EQ(heard, (std::vector<std::string>{R"(["orvel://callback?code=1"])", "[]"}));
}

TEST(HeadlessMainThreadTest, work_from_other_threads_runs_when_the_test_drains_the_queue) {
  HeadlessApp app;
  // The test thread counts as the main thread.
  EXPECT_TRUE(app.on_main_thread());
  std::promise<bool> worker_is_main;
  bool ran_on_main = false;
  // Work posted to the blocking pool runs on a pool thread. run_on_main from there only queues the
  // lambda, and nothing runs it until the test thread drains the queue.
  asio::post(app.blocking_pool(), [&] {
    worker_is_main.set_value(app.on_main_thread());
    app.run_on_main([&] { ran_on_main = app.on_main_thread(); });
  });
  EXPECT_FALSE(worker_is_main.get_future().get());
  // run_until drains the queue until the predicate holds and returns true. With a predicate that
  // never holds, it gives up after the timeout (here 20 ms) and returns false.
  EXPECT_TRUE(app.run_until([&] { return ran_on_main; }));
  EXPECT_FALSE(app.run_until([] { return false; }, std::chrono::milliseconds(20)));
}

TEST(HeadlessMainThreadTest, exit_keeps_the_first_code) {
  HeadlessApp app;
  // A later exit code does not replace the first, so 3 survives the exit(0).
  app.exit(3);
  app.exit(0);
  EXPECT_EQ(app.exit_code(), 3);
}

}  // namespace
}  // namespace orvel::shell
