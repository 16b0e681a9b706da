// A shell without a display for tests: it records what the program asks of the desktop
// (windows, events, focus and close requests, opened URLs, exit) and lets the test play the
// user and the page.
//
// The main thread is the thread that constructed the app (normally the test's own thread).
// run_on_main only queues; nothing runs until the test drains the queue with run_pending() or
// run_until(). Answers to calls made with call() are delivered through that queue, so a call
// answered on a worker thread is seen on the main thread, as in the real shell.
//
//   shell::HeadlessApp app;
//   app.set_command_handler(dispatcher);
//   app.create_window({.label = "main"});
//   auto answer = app.call("get_settings");              // runs the queue until answered
//   EXPECT_EQ(app.events_named("recording-status").size(), 1u);
//   bool closed = app.request_close("main");             // the user clicks the close button
#pragma once

#include "shell/app.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orvel::shell {

// How long the test's side waits for an answer or a condition by default: a minute, since tests
// run beside builds on a loaded machine and a wait that ends early fails the test.
inline constexpr std::chrono::milliseconds kTestPatience = std::chrono::seconds(60);

struct EmittedEvent {
  std::optional<std::string> target;  // the window label, or none for every window
  std::string event;
  Json payload;
};

class HeadlessApp : public App {
 public:
  HeadlessApp();
  ~HeadlessApp() override;

  // ---- App -----------------------------------------------------------------------------------
  std::expected<void, std::string> create_window(const WindowConfig& config) override;
  // There is no configuration: the window is made with the defaults.
  std::expected<void, std::string> reopen_window(std::string_view label) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  // The first URL goes through the window's navigation handler like any other; a cancelled one
  // leaves the window on "about:blank".
  // Queued: the window is destroyed (Destroyed handlers) when the queue runs. No CloseRequested:
  // that is the user's close, see request_close().
  std::expected<void, std::string> close_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;  // fires Focused
  std::expected<void, std::string> navigate_window(std::string_view label, std::string_view url) override;
  void on_window_event(std::string_view label, WindowEventHandler handler) override;
  // Emitting to a window that does not exist fails and records nothing.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const Json& payload) override;
  std::expected<void, std::string> emit_all(std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> work) override;
  bool on_main_thread() const override;
  void exit(int code) override;

  // ---- the test's side: the main loop ----------------------------------------------------------
  // Runs queued work (and work it queues) until the queue is empty; returns how many ran.
  std::size_t run_pending();
  // Runs queued work as it arrives until `done` holds or the timeout passes; returns done().
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTestPatience);

  // ---- the test's side: the page -------------------------------------------------------------
  // A call from the page in `window_label` showing `page_uri`, through the same bridge as the
  // real views; runs the queue until the answer arrives. No answer in time is an error value
  // "no answer from {command} within {ms} ms".
  InvokeResult call(std::string_view command, Json args = Json::object(),
                    std::string_view window_label = "main", std::string_view page_uri = "",
                    std::chrono::milliseconds timeout = kTestPatience);
  // The same with a raw message text, for malformed-message cases.
  InvokeResult call_raw(std::string_view message, std::string_view window_label = "main",
                        std::string_view page_uri = "",
                        std::chrono::milliseconds timeout = kTestPatience);

  // The page in the window goes to `url` (a link, a redirect): the window's navigation handler,
  // then `main`'s origin rule decide. Returns whether the window now shows it; a link that
  // `main` may not follow but the opener allows goes to opened_urls().
  bool page_navigates(std::string_view label, std::string_view url);

  // ---- the test's side: the user -------------------------------------------------------------
  // The user asks to close the window: CloseRequested handlers run and may prevent it; otherwise
  // the window is destroyed at once (Destroyed handlers). Returns true when it closed.
  bool request_close(std::string_view label);
  // Fires any event to the window's handlers as the toolkit would.
  void fire_window_event(std::string_view label, WindowEventKind kind);

  // ---- what was recorded (any thread) ----------------------------------------------------------
  std::vector<WindowConfig> created_windows() const;  // every create, in order
  std::optional<WindowConfig> window_config(std::string_view label) const;
  std::optional<std::string> window_url(std::string_view label) const;
  std::vector<EmittedEvent> events() const;
  std::vector<EmittedEvent> events_named(std::string_view event) const;
  void clear_events();
  std::vector<std::string> focus_requests() const;
  std::vector<std::string> close_requests() const;  // close_window() calls
  std::vector<std::string> opened_urls() const;     // what the opener handed to the system
  std::optional<int> exit_code() const;
  // Makes the opener fail with this text (none = succeed again).
  void set_open_failure(std::optional<std::string> error);

 protected:
  std::expected<void, std::string> open_with_system(const std::string& url) override;

 private:
  struct Window {
    WindowConfig config;
    std::string url;
  };
  void destroy_window(const std::string& label);
  std::vector<WindowEventHandler> handlers_for(std::string_view label) const;

  const std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable work_arrived_;
  std::deque<std::function<void()>> queue_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> handlers_;
  std::vector<WindowConfig> created_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> focus_requests_;
  std::vector<std::string> close_requests_;
  std::vector<std::string> opened_urls_;
  std::optional<std::string> open_failure_;
  std::optional<int> exit_code_;
};

}  // namespace orvel::shell
