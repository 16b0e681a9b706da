/*
 * Implements the display-less test shell. Windows live in a map guarded by one mutex, and each
 * request the program makes is recorded in vectors that the test reads back. run_on_main only
 * appends to a queue; run_pending and run_until drain it on the caller's thread, so queued work,
 * including call()'s answers and close_window's destruction, happens only when the test turns the
 * loop. Window event handlers and navigation handlers are copied out under the lock and called
 * outside it, so a handler may call back into the app without deadlocking on the non-recursive
 * mutex.
 */
#include "shell/headless_app.h"

#include "core/json.h"
#include "shell/bridge.h"

#include <fmt/format.h>

namespace orvel::shell {

HeadlessApp::HeadlessApp() : main_thread_(std::this_thread::get_id()) {}

// The runtime's workers may still reach into this object; they stop before its members go.
HeadlessApp::~HeadlessApp() { stop_runtime(); }

std::expected<void, std::string> HeadlessApp::create_window(const WindowConfig& config) {
  {
    std::lock_guard lock(mutex_);
    // Labels are unique: a duplicate leaves the existing window and the list of recorded creates
    // untouched.
    if (windows_.contains(config.label))
      return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
    // The window starts on about:blank and moves only once page_navigates allows the first URL, so
    // a refused start leaves it there.
    windows_.emplace(config.label, Window{config, "about:blank"});
    created_.push_back(config);
  }
  // This runs after the lock is released because page_navigates takes the lock itself and calls
  // the window's handler. An empty URL means the asset root page.
  page_navigates(config.label, config.url.empty() ? asset_url("/") : config.url);
  return {};
}

std::expected<void, std::string> HeadlessApp::reopen_window(std::string_view label) {
  // The default configuration is used, so reopening a label that is still open fails as a
  // duplicate.
  return create_window(make_window_config(std::string(label)));
}

bool HeadlessApp::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::vector<std::string> HeadlessApp::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) labels.push_back(label);
  return labels;
}

std::expected<void, std::string> HeadlessApp::close_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::unexpected(fmt::format("window `{}` not found", label));
    // The request is recorded at once, but destruction is queued: until the queue runs, has_window
    // still reports the window. If request_close destroys it meanwhile, the queued destroy finds
    // nothing and does nothing.
    close_requests_.emplace_back(label);
  }
  run_on_main([this, name = std::string(label)] { destroy_window(name); });
  return {};
}

std::expected<void, std::string> HeadlessApp::focus_window(std::string_view label) {
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::unexpected(fmt::format("window `{}` not found", label));
    focus_requests_.emplace_back(label);
  }
  // Focused handlers run at once on the calling thread, not through the queue.
  fire_window_event(label, WindowEventKind::Focused);
  return {};
}

std::expected<void, std::string> HeadlessApp::navigate_window(std::string_view label, std::string_view url) {
  if (!has_window(label)) return std::unexpected(fmt::format("window `{}` not found", label));
  page_navigates(label, url);
  return {};
}

bool HeadlessApp::page_navigates(std::string_view label, std::string_view url) {
  std::function<bool(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    // The handler is copied so that it can run without the lock. The window is looked up again for
    // Allow because the handler may have destroyed it.
    handler = it->second.config.on_navigation;
  }
  if (handler && !handler(url)) return false;
  // OpenExternally hands the URL to the opener and leaves the window where it was, whether or not
  // the opener succeeds.
  switch (decide_navigation(label, url)) {
    case NavigationDecision::Allow: {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return false;
      it->second.url = std::string(url);
      return true;
    }
    case NavigationDecision::OpenExternally:
      (void)open_with_system(std::string(url));
      return false;
    case NavigationDecision::Refuse:
      return false;
  }
  return false;
}

void HeadlessApp::on_window_event(std::string_view label, WindowEventHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::string(label)].push_back(std::move(handler));
}

std::expected<void, std::string> HeadlessApp::emit_to(std::string_view label, std::string_view event,
                                                      const Json& payload) {
  // Serialising first means a payload that cannot be serialised fails before anything is recorded
  // or delivered.
  auto text = serialize_payload(payload);
  if (!text) return std::unexpected(text.error());
  {
    std::lock_guard lock(mutex_);
    if (!windows_.contains(label)) return std::unexpected(fmt::format("window `{}` not found", label));
    // The Json payload is recorded as given; the text form is what goes to notify_listeners, after
    // the lock is released.
    events_.push_back({std::string(label), std::string(event), payload});
  }
  notify_listeners(event, *text);
  return {};
}

std::expected<void, std::string> HeadlessApp::emit_all(std::string_view event, const Json& payload) {
  auto text = serialize_payload(payload);
  if (!text) return std::unexpected(text.error());
  {
    std::lock_guard lock(mutex_);
    // With no target, nothing is checked against the window map, so this succeeds even when no
    // window exists.
    events_.push_back({std::nullopt, std::string(event), payload});
  }
  notify_listeners(event, *text);
  return {};
}

void HeadlessApp::run_on_main(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  // Notifying after unlocking wakes a run_until that is waiting for work.
  work_arrived_.notify_all();
}

bool HeadlessApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // Only the first code is kept, so exit(1) followed by exit(0) leaves 1. Nothing stops; the test
  // reads exit_code().
  if (!exit_code_) exit_code_ = code;
}

// Each item is popped under the lock and run without it, so work may queue more work, which this
// same loop also runs. The loop returns only once it finds the queue empty.
std::size_t HeadlessApp::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return ran;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++ran;
  }
}

bool HeadlessApp::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so wake-ups and drains never lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run_pending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    // The predicate returns at once if work arrived between the drain and the lock, and it guards
    // against spurious wake-ups. On timeout, one last drain and check lets work that arrived at
    // the deadline still count.
    if (!work_arrived_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
      lock.unlock();
      run_pending();
      return done();
    }
  }
}

InvokeResult HeadlessApp::call(std::string_view command, Json args, std::string_view window_label,
                               std::string_view page_uri, std::chrono::milliseconds timeout) {
  Json message = {{"cmd", command}, {"args", std::move(args)}};
  return call_raw(message.dump(), window_label, page_uri, timeout);
}

InvokeResult HeadlessApp::call_raw(std::string_view message, std::string_view window_label,
                                   std::string_view page_uri, std::chrono::milliseconds timeout) {
  // The slot is shared with the callback, so a bridge answering after a timeout writes into memory
  // that is still alive.
  auto answer = std::make_shared<std::optional<InvokeResult>>();
  const std::string uri = page_uri.empty() ? asset_url("/index.html") : std::string(page_uri);
  std::string command = "?";
  // The command name only feeds the timeout message. Text nested too deeply is not parsed, and a
  // failed parse (no exceptions) leaves "?". A non-string cmd such as 5 appears as its JSON text
  // "5".
  Json parsed = core::json::nesting_beyond(message) ? Json() : Json::parse(message, nullptr, false);
  if (parsed.is_object() && parsed.contains("cmd"))
    command = parsed["cmd"].is_string() ? parsed["cmd"].get<std::string>() : parsed["cmd"].dump();
  bridge_call(*this, window_label, uri, message, [this, answer](InvokeResult result) {
    // Handed to the main thread like the real shell's answers.
    run_on_main([answer, result = std::move(result)]() mutable { *answer = std::move(result); });
  });
  if (!run_until([&] { return answer->has_value(); }, timeout))
    return std::unexpected(Json(fmt::format("no answer from {} within {} ms", command, timeout.count())));
  return std::move(**answer);
}

bool HeadlessApp::request_close(std::string_view label) {
  if (!has_window(label)) return false;
  // Every handler sees the same flag and all of them run; if any one sets it, the window stays.
  bool prevent = false;
  for (const auto& handler : handlers_for(label))
    handler(WindowEvent{WindowEventKind::CloseRequested, std::string(label), &prevent});
  if (prevent) return false;
  destroy_window(std::string(label));
  return true;
}

void HeadlessApp::fire_window_event(std::string_view label, WindowEventKind kind) {
  // Only CloseRequested gets a flag, and here its value is ignored; other kinds get a null
  // pointer.
  bool unused = false;
  for (const auto& handler : handlers_for(label))
    handler(WindowEvent{kind, std::string(label), kind == WindowEventKind::CloseRequested ? &unused : nullptr});
}

void HeadlessApp::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    // Erasing nothing means the window is already gone, so a second destroy fires no Destroyed
    // event.
    if (windows_.erase(label) == 0) return;
  }
  fire_window_event(label, WindowEventKind::Destroyed);
  std::lock_guard lock(mutex_);
  // Handlers are dropped after Destroyed has run, so a later window with the same label starts
  // with none.
  handlers_.erase(label);
}

std::vector<WindowEventHandler> HeadlessApp::handlers_for(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(label);
  // A copy is returned so that callers can invoke handlers without the lock.
  return it == handlers_.end() ? std::vector<WindowEventHandler>{} : it->second;
}

std::expected<void, std::string> HeadlessApp::open_with_system(const std::string& url) {
  std::lock_guard lock(mutex_);
  // While a failure is set, the URL is not recorded.
  if (open_failure_) return std::unexpected(*open_failure_);
  opened_urls_.push_back(url);
  return {};
}

std::vector<WindowConfig> HeadlessApp::created_windows() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::optional<WindowConfig> HeadlessApp::window_config(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::nullopt : std::optional(it->second.config);
}

std::optional<std::string> HeadlessApp::window_url(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? std::nullopt : std::optional(it->second.url);
}

std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<EmittedEvent> HeadlessApp::events_named(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<EmittedEvent> found;
  for (const auto& e : events_)
    if (e.event == event) found.push_back(e);
  return found;
}

void HeadlessApp::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::vector<std::string> HeadlessApp::focus_requests() const {
  std::lock_guard lock(mutex_);
  return focus_requests_;
}

std::vector<std::string> HeadlessApp::close_requests() const {
  std::lock_guard lock(mutex_);
  return close_requests_;
}

std::vector<std::string> HeadlessApp::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void HeadlessApp::set_open_failure(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_failure_ = std::move(error);
}

}  // namespace orvel::shell
