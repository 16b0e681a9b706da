/*
 * Runs the application's windows on GTK, each holding a WebKit web view. build sets up GTK, a
 * WebKit context with its own data folders, a URI scheme served from the embedded assets, and the
 * default icon. run creates the configured windows from an idle callback and runs a GLib main loop
 * until exit is called or the last window is destroyed. Each window is a WindowSlot shared by its
 * signal connections and kept in Impl's label map; one mutex guards that map, the per-label event
 * handlers and the outbox. Events emitted on any thread wait in the outbox and reach each page on
 * the main thread as one script per window. Every GLib callback runs its body through at_c_edge.
 */
#include "shell/gtk/gtk_app.h"

#include "core/panic.h"
#include "logs/log.h"
#include "shell/asset_server.h"
#include "shell/bridge.h"
#include "shell/gtk/hardware_rendering.h"
#include "shell/injected_script.h"
#include "shell/opener.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace orvel::shell {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::shell::gtk";
// How long a frequent event may wait for the ones after it: about three frames, or a second while
// no window shows its page (which then draws nothing).
constexpr std::chrono::milliseconds kFrequentEventDelay{50};
// post picks one of these two delays from any_shown when it sets the timer; a timer that is
// already waiting keeps the delay it started with.
constexpr std::chrono::milliseconds kFrequentEventDelayHidden{1000};

// No exception may unwind through GLib's C frames: a failure in a callback on the main thread
// is a panic there, which ends the process with 101.
template <class F>
auto at_c_edge(F&& body) noexcept -> decltype(body()) {
  // The return type follows the body's, so callbacks returning gboolean or a pointer pass their
  // value straight through; catch (...) takes every exception type, not only std::exception.
  try {
    return body();
  } catch (...) {
    // report_panic runs only when caught.reported is false, so an exception that was already
    // reported is not reported a second time.
    auto caught = core::describe_exception(std::current_exception());
    if (!caught.reported) core::report_panic(caught.info);
    // std::_Exit ends the process at once, without running atexit handlers or static destructors.
    std::_Exit(101);
  }
}

// Runs `work` on the main thread: at once when called there, else handed over.
void invoke_on_main(std::function<void()> work) {
  // GLib carries only a pointer, so the function moves to the heap. The destroy notify deletes it
  // once GLib is done with it. With a null context this targets the default main context: on the
  // thread that owns it, the call runs before g_main_context_invoke_full returns; from any other
  // thread it is queued at default priority.
  auto* heap = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // G_SOURCE_REMOVE makes the call one-shot, so the destroy notify frees the function right
        // after its single run.
        at_c_edge([&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A signal handler that holds its own reference to what it needs.
template <class Data>
void connect(gpointer instance, const char* signal, GCallback callback, std::shared_ptr<Data> data) {
  // Each connection owns one heap copy of the shared_ptr, and every callback receives a pointer to
  // that copy, which is why the handlers cast data to std::shared_ptr<Data>*. GLib calls the
  // destroy notify when the handler is disconnected or the instance is finalised. That deletes the
  // copy and drops this connection's reference.
  g_signal_connect_data(instance, signal, callback, new std::shared_ptr<Data>(std::move(data)),
                        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Data>*>(p); },
                        GConnectFlags{});
}

}  // namespace

// State of one window, shared by the label map and by every signal connection of the window. impl
// is weak, so slots held by GLib closures do not keep Impl alive, and each handler does nothing
// once it has gone.
struct WindowSlot {
  std::weak_ptr<GtkApp::Impl> impl;
  std::string label;
  std::function<bool(std::string_view)> on_navigation;
  // The token is written into the injected script by create_window and handed to bridge_call with
  // every message from this window.
  std::string bridge_token = new_bridge_token();  // known to the top frame's injected script alone
  // Both pointers are set in create_window before the slot enters the map. The window widget
  // contains the view.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Shared state behind GtkApp, owned through shared_ptr so that timers, handed-over work and window
// slots can refer to it weakly. mutex guards windows, handlers, outbox and the two delivery flags.
struct GtkApp::Impl {
  GtkApp* app = nullptr;
  GeneratedContext context;
  GtkOptions options;
  const EmbeddedAssets* assets = nullptr;
  // Taken when build creates Impl; on_main_thread compares against it, so the thread that calls
  // build is the only one treated as main.
  std::thread::id main_thread = std::this_thread::get_id();
  // Read once; when it is false, every view is created with hardware acceleration turned off.
  bool hardware_rendering = hardware_rendering_available();
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  // Set by exit and read by run and run_again after the loop returns.
  std::atomic<int> exit_code{0};
  // Makes only the first exit count, and lets run skip the loop when exit came before it started.
  std::atomic<bool> exit_requested{false};

  mutable std::mutex mutex;
  // std::less<> lets find and erase take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<WindowSlot>, std::less<>> windows;
  // Kept by label, even before a window with that label exists. on_destroy erases the entry after
  // firing Destroyed, so handlers do not carry over to a window reopened under the same label.
  std::map<std::string, std::vector<WindowEventHandler>, std::less<>> handlers;

  // Returns a copy of the shared_ptr, so the caller can keep using the slot after the lock is
  // released, even if the window is removed meanwhile.
  std::shared_ptr<WindowSlot> find(std::string_view label) const {
    std::lock_guard lock(mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }
  // Copies the vector under the lock, so the handlers run without the mutex held. std::mutex is
  // not recursive, so a handler that registers handlers or looks up windows would otherwise
  // deadlock.
  std::vector<WindowEventHandler> handlers_for(std::string_view label) const {
    std::lock_guard lock(mutex);
    auto it = handlers.find(label);
    return it == handlers.end() ? std::vector<WindowEventHandler>{} : it->second;
  }
  // Every handler gets the same prevent pointer, so each one sees what the earlier handlers left
  // there.
  void fire(std::string_view label, WindowEventKind kind, bool* prevent = nullptr) const {
    for (const auto& handler : handlers_for(label)) handler(WindowEvent{kind, std::string(label), prevent});
  }
  std::expected<void, std::string> open_externally(const std::string& uri) { return app->open_with_system(uri); }
  // Hands the events to the page when it is one of the embedded assets.
  static void dispatch(const std::shared_ptr<WindowSlot>& slot, const std::string& script) {
    const char* uri = webkit_web_view_get_uri(slot->view);
    // No URI yet, or a page from any other origin, gets nothing. The check uses the URI at
    // delivery time, not at emission.
    if (!uri || !is_asset_origin(uri)) return;
    // The cancellable and callback are null, so the result of the script and any error it raises
    // are not reported here.
    webkit_web_view_evaluate_javascript(slot->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Emitted events wait here for the main thread in emission order; each window then gets all of
  // its waiting events in one script, since every script handed to a page costs a round trip and
  // a compilation there.
  struct Outgoing {
    std::shared_ptr<WindowSlot> target;  // none: every window at delivery
    std::string script;
  };
  // Guarded by mutex; deliver swaps it out whole.
  std::vector<Outgoing> outbox;
  // delivery_posted: an immediate delivery is queued. delivery_timed: a timer is waiting. deliver
  // clears both.
  bool delivery_posted = false;
  bool delivery_timed = false;

  // Any thread. A frequent event waits for the timer; any other one goes out at once and takes
  // the frequent ones emitted before it along.
  static void post(const std::shared_ptr<Impl>& impl, Outgoing outgoing, bool frequent) {
    // Example: a first frequent event, with nothing pending, sets timed and starts the timer. A
    // second one sets neither flag and waits in the outbox. A normal event then sets now, because
    // no immediate delivery is queued, and that delivery takes all three. Any event arriving while
    // an immediate delivery is queued just joins the outbox.
    bool now = false, timed = false;
    {
      std::lock_guard lock(impl->mutex);
      impl->outbox.push_back(std::move(outgoing));
      now = !frequent && !impl->delivery_posted;
      timed = frequent && !impl->delivery_posted && !impl->delivery_timed;
      impl->delivery_posted = impl->delivery_posted || now;
      impl->delivery_timed = impl->delivery_timed || timed;
    }
    // Outside the lock: on the main thread the delivery runs at once.
    if (now) {
      // If Impl is gone by the time the work runs, nothing is delivered.
      invoke_on_main([weak = std::weak_ptr<Impl>(impl)] {
        if (auto held = weak.lock()) held->deliver();
      });
    } else if (timed) {
      // The weak_ptr lives on the heap for the timer's one shot; the destroy notify deletes it
      // after the callback returns G_SOURCE_REMOVE.
      auto* weak = new std::weak_ptr<Impl>(impl);
      const auto delay = impl->any_shown ? kFrequentEventDelay : kFrequentEventDelayHidden;
      GSource* source = g_timeout_source_new(delay.count());
      g_source_set_callback(
          source,
          [](gpointer data) -> gboolean {
            at_c_edge([&] {
              if (auto held = static_cast<std::weak_ptr<Impl>*>(data)->lock()) held->deliver();
            });
            return G_SOURCE_REMOVE;
          },
          weak, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
      // The source attaches to the default main context, which takes its own reference, so it is
      // unreferenced here right away.
      g_source_attach(source, nullptr);
      g_source_unref(source);
    }
  }

  // Whether some window shows its page: mapped and not minimised.
  std::atomic<bool> any_shown{true};
  // Main thread, on every change of a window's state; a page shown again catches up at once.
  void update_shown() {
    // gtk_widget_get_window is null until the widget is realized, and that counts as not shown.
    // Withdrawn or iconified windows also count as hidden.
    bool shown = false;
    {
      std::lock_guard lock(mutex);
      for (const auto& [label, slot] : windows) {
        GdkWindow* window = gtk_widget_get_window(slot->window);
        shown = shown || (window && gtk_widget_get_mapped(slot->window) &&
                          !(gdk_window_get_state(window) & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)));
      }
    }
    // exchange stores the new value and returns the old one, so only a change from hidden to shown
    // delivers. Events waiting on a one-second timer then go out as soon as a page can draw them.
    if (!any_shown.exchange(shown) && shown) deliver();
  }

  // Main thread.
  void deliver() {
    std::vector<Outgoing> taken;
    std::vector<std::shared_ptr<WindowSlot>> slots;
    {
      std::lock_guard lock(mutex);
      // The outbox is swapped out and both flags cleared under the lock, so events posted during
      // this delivery start a new round and may schedule a new delivery.
      taken.swap(outbox);
      delivery_posted = false;
      delivery_timed = false;
      // The windows are taken here, so an event for every window reaches the windows that exist at
      // delivery, not at emission.
      for (const auto& [label, slot] : windows) slots.push_back(slot);
    }
    // Within each window, scripts are joined in emission order. The map is ordered by pointer, so
    // the order between windows is arbitrary.
    std::map<std::shared_ptr<WindowSlot>, std::string> scripts;
    for (const auto& outgoing : taken) {
      if (outgoing.target) {
        scripts[outgoing.target] += outgoing.script;
        continue;
      }
      for (const auto& slot : slots) scripts[slot] += outgoing.script;
    }
    for (const auto& [slot, script] : scripts) dispatch(slot, script);
  }
};

namespace {

// WebKit calls this for each request in the asset scheme. data is the raw Impl pointer registered
// in build, with no reference of its own.
void serve_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  at_c_edge([&] {
    auto* impl = static_cast<GtkApp::Impl*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request with no path is served as the empty path.
    auto response = serve_asset(*impl->assets, path ? path : "", impl->context.content_security_policy);
    if (!response) {
      // Every failure from serve_asset is reported to WebKit as not found, carrying serve_asset's
      // message.
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, response.error().c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // g_bytes_new copies the body, so the stream does not depend on response after this call.
    GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response->body.size()));
    webkit_uri_scheme_response_set_content_type(answer, response->content_type.c_str());
    webkit_uri_scheme_response_set_status(answer, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->content_type.c_str());
    if (response->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // After the request is finished, the references this function took are dropped.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
}

// Connected only for the main window. TRUE claims the reply, to be answered later through answer.
// FALSE, when Impl is gone, leaves the reply unclaimed by this handler.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  return at_c_edge([&]() -> gboolean {
    // The slot is copied, so it stays alive for the whole call.
    auto slot = *static_cast<std::shared_ptr<WindowSlot>*>(data);
    auto impl = slot->impl.lock();
    if (!impl) return FALSE;
    // A message that is not a string is passed on as the empty string. The text from
    // jsc_value_to_string is freed with g_free.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const std::string message = text ? text : "";
    g_free(text);
    // The URI at the time of the message goes to bridge_call; it is the empty string when the view
    // has none.
    const char* uri = webkit_web_view_get_uri(slot->view);

    // The reply and its script context stay alive until the one answer, which may come from
    // any thread, has been handed to the main thread.
    struct Pending {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
      ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      }
    };
    // Both the context and the reply get a reference here. The Pending destructor releases them
    // when the last copy of answer, and the last copy of the work it hands to the main thread, is
    // gone.
    JSCContext* script_context = jsc_value_get_context(value);
    g_object_ref(script_context);
    auto pending = std::shared_ptr<Pending>(new Pending{webkit_script_message_reply_ref(reply), script_context});
    // answer may run on any thread, so there it only serialises. The JSC value is created on the
    // main thread. dump(-1, ' ', false, replace) writes compact JSON and replaces invalid UTF-8
    // instead of throwing.
    const auto answer = [pending](InvokeResult result) {
      std::string envelope = reply_envelope(result).dump(-1, ' ', false, Json::error_handler_t::replace);
      invoke_on_main([pending, envelope = std::move(envelope)] {
        JSCValue* reply_value = jsc_value_new_string(pending->context, envelope.c_str());
        webkit_script_message_reply_return_value(pending->reply, reply_value);
        g_object_unref(reply_value);
      });
    };
    bridge_call(*impl->app, slot->label, uri ? uri : "", message, answer, slot->bridge_token);
    return TRUE;
  });
}

// FALSE lets WebKit's default decision stand; TRUE follows an ignore. Response decisions pass
// through untouched. Example: a target=_blank link in main is a new-window action; Allow becomes
// OpenExternally, so the view ignores it and the system opens it if opener_allows. The same link
// in any other window is refused and logged.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  return at_c_edge([&]() -> gboolean {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto slot = *static_cast<std::shared_ptr<WindowSlot>*>(data);
    auto impl = slot->impl.lock();
    if (!impl) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string uri = target ? target : "";
    // The window's own veto applies to navigations only, and comes before decide_navigation.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && slot->on_navigation && !slot->on_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    NavigationDecision verdict = decide_navigation(slot->label, uri);
    // No page opens windows of its own: a link meant for a new window goes to the system.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationDecision::Allow)
      verdict = NavigationDecision::OpenExternally;
    if (verdict == NavigationDecision::Allow) return FALSE;
    webkit_policy_decision_ignore(decision);
    // Only the main window hands links to the system. A verdict of OpenExternally anywhere else,
    // or a link that opener_allows refuses, is logged as a refusal.
    if (verdict == NavigationDecision::OpenExternally && slot->label == kMainWindow && opener_allows(uri)) {
      if (auto opened = impl->open_externally(uri); !opened)
        logs::warn(kLogTarget, "Opening a link with the system failed: {}", opened.error());
    } else {
      logs::warn(kLogTarget, "Refused a navigation of window {}", slot->label);
    }
    return TRUE;
  });
}

// TRUE stops GTK from destroying the window. Any CloseRequested handler that sets prevent keeps it
// open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return at_c_edge([&]() -> gboolean {
    auto slot = *static_cast<std::shared_ptr<WindowSlot>*>(data);
    auto impl = slot->impl.lock();
    if (!impl) return FALSE;
    bool prevent = false;
    impl->fire(slot->label, WindowEventKind::CloseRequested, &prevent);
    return prevent ? TRUE : FALSE;
  });
}

// A page's window.close() or the end of an automation session asks the view to close: the same
// request as the window manager's close button, so the close guard has its say, and the window
// goes after the current signal.
void on_view_close(WebKitWebView*, gpointer data) {
  at_c_edge([&] {
    auto slot = *static_cast<std::shared_ptr<WindowSlot>*>(data);
    auto impl = slot->impl.lock();
    // The lookup must return this very slot, so a close request from a window since replaced under
    // the same label is ignored.
    if (!impl || impl->find(slot->label) != slot) return;
    bool prevent = false;
    impl->fire(slot->label, WindowEventKind::CloseRequested, &prevent);
    if (prevent) return;
    // close_window defers the destroy to an idle callback, so the view is not destroyed inside its
    // own close signal. A not-found result is ignored, and app is null once GtkApp is being
    // destroyed.
    if (impl->app) (void)impl->app->close_window(slot->label);
  });
}

// FALSE lets GTK's own focus handling run as well.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  return at_c_edge([&]() -> gboolean {
    auto slot = *static_cast<std::shared_ptr<WindowSlot>*>(data);
    if (auto impl = slot->impl.lock()) impl->fire(slot->label, WindowEventKind::Focused);
    return FALSE;
  });
}

gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer data) {
  return at_c_edge([&]() -> gboolean {
    auto slot = *static_cast<std::shared_ptr<WindowSlot>*>(data);
    // A state change of one window recomputes any_shown across all windows.
    if (auto impl = slot->impl.lock()) impl->update_shown();
    return FALSE;
  });
}

void on_destroy(GtkWidget*, gpointer data) {
  at_c_edge([&] {
    auto slot = *static_cast<std::shared_ptr<WindowSlot>*>(data);
    auto impl = slot->impl.lock();
    if (!impl) return;
    bool last = false;
    {
      std::lock_guard lock(impl->mutex);
      auto it = impl->windows.find(slot->label);
      // Only the slot that is still registered for the label is removed, so destroying a replaced
      // window does not remove its successor.
      if (it == impl->windows.end() || it->second != slot) return;
      impl->windows.erase(it);
      last = impl->windows.empty();
    }
    // Destroyed fires outside the lock, while the handlers for the label are still registered;
    // they are erased only after it.
    impl->fire(slot->label, WindowEventKind::Destroyed);
    {
      std::lock_guard lock(impl->mutex);
      impl->handlers.erase(slot->label);
    }
    // Quitting on the last window makes run or run_again return; reopen_window followed by
    // run_again starts the loop again.
    if (last) g_main_loop_quit(impl->loop);
  });
}

// The automation session drives the main window's view; with no main window it gets null.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  return at_c_edge([&]() -> WebKitWebView* {
    auto* impl = static_cast<GtkApp::Impl*>(data);
    auto slot = impl->find(kMainWindow);
    return slot ? slot->view : nullptr;
  });
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  at_c_edge([&] {
    auto* impl = static_cast<GtkApp::Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    // Parts that do not parse stay 0: "1.4" gives 1, 4, 0, and "1.4.2-beta" gives 1, 4, 2, because
    // %u stops at the dash.
    std::sscanf(impl->context.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The raw Impl pointer is passed with no reference of its own.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
    logs::info(kLogTarget, "Automation session started");
  });
}

// The web view's storage (the interface's local storage among it) in the application's folders.
std::string web_data_folder(const char* variable, const char* fallback, const std::string& identifier) {
  // An empty variable counts as unset. Example: with XDG_DATA_HOME unset, home /home/u and
  // identifier app.id, the result is /home/u/.local/share/app.id/webview.
  const char* base = std::getenv(variable);
  const std::string folder = base && *base ? base : fmt::format("{}/{}", g_get_home_dir(), fallback);
  return fmt::format("{}/{}/webview", folder, identifier);
}

}  // namespace

// Sets the back pointer that open_externally, on_view_close and bridge_call go through.
GtkApp::GtkApp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->app = this; }

// stop_runtime runs first, before any window is torn down.
GtkApp::~GtkApp() {
  stop_runtime();
  std::vector<std::shared_ptr<WindowSlot>> left;
  {
    std::lock_guard lock(impl_->mutex);
    // The windows are taken first, because gtk_widget_destroy runs on_destroy, which locks the
    // mutex itself.
    for (auto& [label, slot] : impl_->windows) left.push_back(slot);
  }
  for (auto& slot : left) gtk_widget_destroy(slot->window);
  // Cleared only after the windows are gone, so their destroy handlers still see the app.
  impl_->app = nullptr;
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// Must run on the thread that will run the loop, since Impl records this thread as main.
std::expected<std::unique_ptr<GtkApp>, std::string> GtkApp::build(GeneratedContext context, GtkOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    // The message names the DISPLAY value, or is empty when DISPLAY is unset.
    return std::unexpected(fmt::format("cannot open display: {}", display ? display : ""));
  }
  auto impl = std::make_shared<Impl>();
  impl->assets = context.assets;
  // The assets are checked before context is moved into Impl.
  if (!impl->assets) return std::unexpected("the application context holds no embedded assets");
  impl->context = std::move(context);
  impl->options = std::move(options);
  impl->loop = g_main_loop_new(nullptr, FALSE);

  const std::string data = web_data_folder("XDG_DATA_HOME", ".local/share", impl->context.identifier);
  const std::string cache = web_data_folder("XDG_CACHE_HOME", ".cache", impl->context.identifier);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  const std::string scheme(kAssetScheme);
  // The handler gets Impl's raw pointer and no destroy notify.
  webkit_web_context_register_uri_scheme(impl->web_context, scheme.c_str(), serve_asset_request, impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  // Registered as secure and CORS-enabled, so pages from the asset origin count as a secure
  // context and can make cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  // With automation off, the context does not allow automation, and views are never marked as
  // controlled by it.
  if (impl->options.automation) {
    webkit_web_context_set_automation_allowed(impl->web_context, TRUE);
    g_signal_connect(impl->web_context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }

  if (impl->context.dark_theme)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  const auto& icon = impl->context.default_icon;
  // The icon is square, kSize by kSize, with 8-bit RGBA and alpha; the rowstride is kSize * 4, so
  // rgba must hold kSize * kSize * 4 bytes. The pixbuf keeps its own reference to the bytes.
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, WindowIcon::kSize,
                                                WindowIcon::kSize, WindowIcon::kSize * 4);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(pixels);

  return std::unique_ptr<GtkApp>(new GtkApp(std::move(impl)));
}

// Windows are created from an idle callback, so they are made once the loop starts. A failed
// window is a panic. on_ready runs after every configured window exists, and the launch's deep
// links are emitted after it returns.
int GtkApp::run(std::function<void(App&)> on_ready) {
  run_on_main([this, on_ready = std::move(on_ready)] {
    for (const auto& config : impl_->context.windows) {
      if (auto created = create_window(config); !created) core::panic(fmt::format("Application error: {}", created.error()));
    }
    if (on_ready) on_ready(*this);
    if (!impl_->options.deep_links.empty()) {
      if (auto emitted = emit_all("deep-link://new-url", Json(impl_->options.deep_links)); !emitted)
        logs::warn(kLogTarget, "Announcing the launch's deep links failed: {}", emitted.error());
    }
  });
  // An exit asked for before the loop started would otherwise be lost.
  if (!impl_->exit_requested) g_main_loop_run(impl_->loop);
  // Returns the code given to exit, or 0 when no exit was called.
  return impl_->exit_code.load();
}

// exit_code is not reset, so without a new exit this returns the earlier code.
int GtkApp::run_again() {
  impl_->exit_requested = false;
  // A last window gone while the loop did not run quit nothing.
  if (!window_labels().empty()) g_main_loop_run(impl_->loop);
  return impl_->exit_code.load();
}

// Only labels from the start configuration can be reopened; a label that is still open fails in
// create_window.
std::expected<void, std::string> GtkApp::reopen_window(std::string_view label) {
  for (const auto& config : impl_->context.windows)
    if (config.label == label) return create_window(config);
  return std::unexpected(fmt::format("no window `{}` is made at start", label));
}

std::expected<void, std::string> GtkApp::create_window(const WindowConfig& config) {
  // Creation runs only on the main thread.
  if (!on_main_thread()) return std::unexpected("windows are created on the main thread");
  if (has_window(config.label))
    return std::unexpected(fmt::format("a window with the label `{}` already exists", config.label));
  auto slot = std::make_shared<WindowSlot>();
  slot->impl = impl_;
  slot->label = config.label;
  slot->on_navigation = config.on_navigation;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The token goes into the script text, so only this window's top frame knows it.
  const std::string script = injected_script(slot->bridge_token);
  // Injected into the top frame only, at document start, before any script of the page runs.
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Only `main` has a bridge at all.
  if (config.label == kMainWindow) {
    const std::string name(kBridgeHandlerName);
    // A null world name registers the handler in the page's default script world.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, name.c_str(), nullptr);
    connect(content, ("script-message-with-reply-received::" + name).c_str(), G_CALLBACK(on_script_message), slot);
  }

  WebKitSettings* settings = webkit_settings_new();
  // Developer tools are off, and scripts cannot open windows on their own.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (!impl_->hardware_rendering)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Only the main window's view is marked as controlled by automation, the view
  // on_automation_create_web_view returns.
  const gboolean automated = impl_->options.automation && config.label == kMainWindow;
  slot->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automated, nullptr));
  // The view holds its own references to settings and content.
  g_object_unref(settings);
  g_object_unref(content);
  connect(slot->view, "decide-policy", G_CALLBACK(on_decide_policy), slot);
  connect(slot->view, "close", G_CALLBACK(on_view_close), slot);

  slot->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(slot->window);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(slot->view));
  connect(slot->window, "delete-event", G_CALLBACK(on_delete), slot);
  connect(slot->window, "focus-in-event", G_CALLBACK(on_focus_in), slot);
  connect(slot->window, "destroy", G_CALLBACK(on_destroy), slot);
  connect(slot->window, "window-state-event", G_CALLBACK(on_window_state), slot);
  {
    std::lock_guard lock(impl_->mutex);
    // The slot enters the map after every signal is connected and before the load starts.
    impl_->windows.emplace(config.label, slot);
  }
  // An empty URL loads the root of the embedded assets.
  webkit_web_view_load_uri(slot->view, config.url.empty() ? asset_url("/").c_str() : config.url.c_str());
  if (config.visible) {
    gtk_widget_show_all(slot->window);
    if (config.focus) gtk_window_present(window);
  } else {
    // A hidden window shows only its view, so the window itself stays unmapped.
    gtk_widget_show(GTK_WIDGET(slot->view));
  }
  return {};
}

bool GtkApp::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

// A copy taken under the lock; windows opened or closed later are not reflected.
std::vector<std::string> GtkApp::window_labels() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> labels;
  for (const auto& [label, slot] : impl_->windows) labels.push_back(label);
  return labels;
}

// Returns at once; the window goes in an idle callback, and only if this slot is still registered
// for the label by then.
std::expected<void, std::string> GtkApp::close_window(std::string_view label) {
  auto slot = impl_->find(label);
  if (!slot) return std::unexpected(fmt::format("window `{}` not found", label));
  // After the current handler: the window may be the one whose signal is running.
  run_on_main([slot] {
    if (auto impl = slot->impl.lock(); impl && impl->find(slot->label) == slot) gtk_widget_destroy(slot->window);
  });
  return {};
}

// On the main thread the window is presented at once; elsewhere the call is handed over.
std::expected<void, std::string> GtkApp::focus_window(std::string_view label) {
  auto slot = impl_->find(label);
  if (!slot) return std::unexpected(fmt::format("window `{}` not found", label));
  run_or_hand_over([slot] { gtk_window_present(GTK_WINDOW(slot->window)); });
  return {};
}

// The URL is copied into the work, because the string_view may not outlive a handed-over call.
std::expected<void, std::string> GtkApp::navigate_window(std::string_view label, std::string_view url) {
  auto slot = impl_->find(label);
  if (!slot) return std::unexpected(fmt::format("window `{}` not found", label));
  run_or_hand_over([slot, target = std::string(url)] { webkit_web_view_load_uri(slot->view, target.c_str()); });
  return {};
}

// Unlike run_on_main, work runs at once when called on the main thread.
void GtkApp::run_or_hand_over(std::function<void()> work) {
  if (on_main_thread()) work();
  else invoke_on_main(std::move(work));
}

// Handlers may be added from any thread, even for a label with no window yet.
void GtkApp::on_window_event(std::string_view label, WindowEventHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handlers[std::string(label)].push_back(std::move(handler));
}

// A payload that does not serialise fails before the window lookup. Events to one window are never
// frequent, so each one schedules an immediate delivery.
std::expected<void, std::string> GtkApp::emit_to(std::string_view label, std::string_view event,
                                                 const Json& payload) {
  auto text = serialize_payload(payload);
  if (!text) return std::unexpected(text.error());
  auto slot = impl_->find(label);
  if (!slot) return std::unexpected(fmt::format("window `{}` not found", label));
  notify_listeners(event, *text);
  Impl::post(impl_, {std::move(slot), dispatch_script(event, *text)}, false);
  return {};
}

std::expected<void, std::string> GtkApp::emit_all(std::string_view event, const Json& payload) {
  return emit_to_every_window(event, payload, false);
}

std::expected<void, std::string> GtkApp::emit_all_frequent(std::string_view event, const Json& payload) {
  return emit_to_every_window(event, payload, true);
}

// A null target means every window that exists at delivery.
std::expected<void, std::string> GtkApp::emit_to_every_window(std::string_view event, const Json& payload,
                                                              bool frequent) {
  auto text = serialize_payload(payload);
  if (!text) return std::unexpected(text.error());
  notify_listeners(event, *text);
  Impl::post(impl_, {nullptr, dispatch_script(event, *text)}, frequent);
  return {};
}

// Always queued, from any thread, on the default main context.
void GtkApp::run_on_main(std::function<void()> work) {
  // An idle source rather than an immediate call, so that work queued on the main thread runs
  // after the current event.
  auto* heap = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        at_c_edge([&] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == impl_->main_thread; }

// The first call wins; later codes are ignored until run_again clears the flag.
void GtkApp::exit(int code) {
  if (impl_->exit_requested.exchange(true)) return;
  impl_->exit_code = code;
  g_main_loop_quit(impl_->loop);
}

// The pointer is borrowed, and null when no window has the label.
WebKitWebView* GtkApp::web_view(std::string_view label) const {
  auto slot = impl_->find(label);
  return slot ? slot->view : nullptr;
}

GtkWindow* GtkApp::gtk_window(std::string_view label) const {
  auto slot = impl_->find(label);
  return slot ? GTK_WINDOW(slot->window) : nullptr;
}

// Each later asset request is served from the new set.
void GtkApp::set_assets(const EmbeddedAssets* assets) { impl_->assets = assets; }

std::expected<void, std::string> GtkApp::open_with_system(const std::string& url) {
  GError* error = nullptr;
  // Launched without a launch context. A failure that gives no GError is reported as "no handler".
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "no handler";
  if (error) g_error_free(error);
  return std::unexpected(std::move(text));
}

// Reads the options from the arguments, returns build errors unchanged, and otherwise returns the
// exit code of run.
std::expected<int, std::string> run_gtk_app(int argc, char** argv, GeneratedContext context, CommandHandler handler,
                                            std::function<void(App&)> on_ready) {
  GtkOptions options = gtk_options_from_args(argc, argv, context);
  auto app = GtkApp::build(std::move(context), std::move(options));
  if (!app) return std::unexpected(app.error());
  (*app)->set_command_handler(std::move(handler));
  return (*app)->run(std::move(on_ready));
}

}  // namespace orvel::shell
