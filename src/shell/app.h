// The desktop shell as the rest of the program sees it: managed state by type, windows by
// label, events to one window or to all, work handed to the main thread, and the task runtime.
// Two implementations: the GTK/WebKit one (gtk_app.*) and a headless one for tests (headless_app.*).
#pragma once

#include <nlohmann/json.hpp>

#include "core/thread.h"

#include <expected>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace asio {
class thread_pool;
}

namespace orvel::shell {

// Ordered: records keep their field order. A payload built from a map is made as a
// nlohmann::json (sorted keys) and converted.
using Json = nlohmann::ordered_json;

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // "" = the embedded interface's index page
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool center = true;
  // Asked before the window loads any URL, the first one and the page's own navigations
  // included (main thread); false cancels the navigation. None = every navigation is allowed
  // (`main` stays on the embedded assets regardless).
  std::function<bool(std::string_view url)> on_navigation;
};

// g++ 12 warns about members left out of a designated initializer; this spares the callers.
inline WindowConfig make_window_config(std::string label, std::string url = "") {
  WindowConfig config;
  config.label = std::move(label);
  config.url = std::move(url);
  return config;
}

// What a window reports to the handlers attached to it.
enum class WindowEventKind { CloseRequested, Destroyed, Focused };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  // For CloseRequested: a handler that sets this keeps the window open.
  bool* prevent_close = nullptr;
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// One call from the page: the command name, its argument object (or a raw byte payload) and
// the label of the window that sent it.
struct Invoke {
  std::string command;
  Json args = Json::object();
  std::optional<std::vector<std::uint8_t>> bytes;
  std::string window_label;
};

// Exactly one answer per call: a JSON value, or an error value that the page's promise rejects with.
using InvokeResult = std::expected<Json, Json>;
using Responder = std::function<void(InvokeResult)>;

class App;

// Returns false when the name is not one of its commands; the shell then answers
// "Command {} not found". A handler that returns true has answered, or will answer, exactly once.
using CommandHandler = std::function<bool(App& app, Invoke invoke, Responder respond)>;

class App {
 public:
  virtual ~App();  // defined where the thread pools are complete

  // ---- managed state by type -------------------------------------------------------------
  // Adding a type that is already managed keeps the old value and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T, class... A>
  bool manage_new(A&&... args) {
    return manage(std::make_shared<T>(std::forward<A>(args)...));
  }
  // The managed value, made with no arguments when the type is not managed yet: of two threads
  // making it at once, the first one's value stays and both get it.
  template <class T>
  T& managed_or_new() {
    if (auto value = try_state<T>()) return *value;
    manage_new<T>();
    return *try_state<T>();
  }
  // The managed value, or nullptr when the type is not managed.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  // For command inputs: the value, or the text naming the field and the command.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> state(std::string_view field, std::string_view command) const {
    if (auto value = try_state<T>()) return value;
    return std::unexpected(state_not_managed(field, command));
  }
  static std::string state_not_managed(std::string_view field, std::string_view command);

  // ---- windows (call on the main thread) ----------------------------------------------------
  virtual std::expected<void, std::string> create_window(const WindowConfig& config) = 0;
  // Creates one of the windows made at start again, as it was configured, after it has gone.
  virtual std::expected<void, std::string> reopen_window(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Queued on the event loop; the window goes after the current handler returns.
  virtual std::expected<void, std::string> close_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> navigate_window(std::string_view label, std::string_view url) = 0;
  virtual void on_window_event(std::string_view label, WindowEventHandler handler) = 0;

  // ---- events (any thread) ------------------------------------------------------------------
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                   const Json& payload) = 0;
  virtual std::expected<void, std::string> emit_all(std::string_view event, const Json& payload) = 0;
  // For an event sent many times a second (the live spectrum): like emit_all, but the pages may
  // get it a few tens of milliseconds later, together with the ones that followed, still in order
  // with every other event. Native listeners hear it at once.
  virtual std::expected<void, std::string> emit_all_frequent(std::string_view event, const Json& payload) {
    return emit_all(event, payload);
  }

  // Native listeners: every emitted event (to one window or to all) also reaches them, on the
  // emitting thread, with the payload as JSON text. Shell facilities emit here too, such as
  // "deep-link://new-url" with the array of URLs of the deep-link scheme given at launch.
  using EventListener = std::function<void(std::string_view payload)>;
  std::uint64_t listen(std::string_view event, EventListener listener);
  void unlisten(std::uint64_t id);

  // ---- threads --------------------------------------------------------------------------------
  // Runs the function on the main thread, after the current event (from any thread).
  virtual void run_on_main(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
  // The asynchronous runtime and its blocking pool, created on first use.
  asio::thread_pool& runtime();
  asio::thread_pool& blocking_pool();
  // Work that waits without bound (an upload, the wait for a sign-in's callback) runs on a
  // thread of its own, so it never holds one of the runtime's threads that quick commands need.
  // Joined by stop_runtime, with those they start.
  void spawn_waiting_task(std::string name, std::function<void()> work);
  // For tests, before the runtime's first use: its number of threads (default: one per core,
  // at least two).
  void set_runtime_threads(unsigned threads) { runtime_threads_ = threads; }

  // ---- commands -------------------------------------------------------------------------------
  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  // Routes one call from a page: the shell's own commands, then the installed handler, else
  // "Command {} not found". The answer may come from any thread; the implementation delivers it.
  void handle_invoke(Invoke invoke, Responder respond);

  // Ends the event loop (the process then leaves).
  virtual void exit(int code) = 0;

  // The shell's own commands, reached by the page's injected script.
  static constexpr std::string_view kOpenUrlCommand = "shell|open_url";        // {url}
  static constexpr std::string_view kAppVersionCommand = "shell|app_version";  // → the build's version

 protected:
  App();
  // Hands a URL inside the opener's scope to the system's handler.
  virtual std::expected<void, std::string> open_with_system(const std::string& url) = 0;
  // Implementations call these from emit_to/emit_all: the payload's JSON text (an error when it
  // cannot be serialised, such as a string that is not UTF-8), then the native listeners.
  static std::expected<std::string, std::string> serialize_payload(const Json& payload);
  void notify_listeners(std::string_view event, const std::string& payload_text);

 private:
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler command_handler_;
  mutable std::mutex listener_mutex_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners_;
  std::once_flag runtime_once_;
  std::unique_ptr<asio::thread_pool> runtime_;
  std::unique_ptr<asio::thread_pool> blocking_pool_;
  unsigned runtime_threads_ = 0;
  std::mutex waiting_mutex_;
  std::vector<core::JoinHandle<void>> waiting_tasks_;

 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  // Joins the runtime's threads; an implementation's destructor must not leave work running
  // that still reaches into it.
  void stop_runtime();
};

}  // namespace orvel::shell
