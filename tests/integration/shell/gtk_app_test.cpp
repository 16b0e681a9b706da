// The GTK shell under Xvfb: the window and its page, the bridge, events, the second window,
// navigation and the content-security policy.
#include "deployment.h"
#include "page_driver.h"
#include "shell/bridge.h"
#include "shell/gtk/gtk_app.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>

namespace orvel::shell {
namespace {

using test::pump_until;
using test::run_js;
using test::wait_for_page;

// Key order does not survive the page's own serialisation; compare as sorted objects.
nlohmann::json sorted(const std::expected<Json, std::string>& value) {
  // Turns both outcomes into comparable JSON. A failed script becomes a string starting "error: ",
  // so the mismatch shows the message instead of failing on a dereference. nlohmann::json objects
  // keep their keys sorted.
  return value ? nlohmann::json(*value) : nlohmann::json("error: " + value.error());
}

// The theme variant GTK announces to the window manager, which draws the frame to match.
std::string theme_variant(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk_window));
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // Reads up to 64 32-bit units of the property, of any type. When the property is absent, data
  // stays null and the result is "".
  XGetWindowProperty(display, GDK_WINDOW_XID(gdk_window), XInternAtom(display, "_GTK_THEME_VARIANT", False), 0, 64,
                     False, AnyPropertyType, &type, &format, &count, &after, &data);
  std::string variant = data ? reinterpret_cast<const char*>(data) : "";
  // The buffer is Xlib's and must go back through XFree.
  if (data) XFree(data);
  return variant;
}

// The condition tests wait for before using a page. A page whose inline script was refused never
// meets it.
constexpr const char* kBooted = "document.documentElement.dataset.booted === 'true'";

// The loaded page itself: until its load commits, a new view shows an empty about:blank whose
// readyState is already 'complete', and a navigation started there replaces the pending load.
std::string shows_text(const std::string& text) {
  // dump() quotes and escapes the text into a JavaScript string literal, for example sign in
  // becomes "sign in" with its quotes.
  return "document.body !== null && document.body.textContent === " + nlohmann::json(text).dump();
}

// Returns false for any command it does not handle, which the page sees as "Command … not found".
// Each handled command answers through respond once.
bool test_commands(App& app, Invoke invoke, Responder respond) {
  if (invoke.command == "echo") {
    // bytes is null unless binary data came with the call.
    respond(Json{{"args", invoke.args}, {"window", invoke.window_label},
                 {"bytes", invoke.bytes ? Json(*invoke.bytes) : Json(nullptr)}});
    return true;
  }
  if (invoke.command == "later") {  // answered from a worker thread
    // respond is captured by copy, so it outlives this call. The answer is given from a pool
    // thread rather than the main thread.
    asio::post(app.runtime(), [respond] { respond(Json("from a worker")); });
    return true;
  }
  if (invoke.command == "fails") {
    // The rejection payload reaches the page unchanged, as the caught value.
    respond(std::unexpected(Json{{"code", "DeviceNotFound"}, {"message", "gone"}}));
    return true;
  }
  return false;
}

class GtkShellTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh shell with default options. test_commands is installed before any
    // window opens.
    auto built = GtkApp::build(build_generated_context(embedded_assets()), {});
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
    app->set_command_handler(test_commands);
  }

  // Uses the first window of the generated context, optionally with a navigation callback. EXPECT
  // rather than ASSERT, since this function returns a value.
  WebKitWebView* open_main(std::function<bool(std::string_view)> on_navigation = {}) {
    const auto context = build_generated_context(embedded_assets());
    WindowConfig main = context.windows.at(0);
    main.on_navigation = std::move(on_navigation);
    EXPECT_TRUE(app->create_window(main));
    return app->web_view("main");
  }

  // Work queued on the main thread after everything queued so far has run.
  void settle() {
    // The main thread runs queued work in order, so once this flag is set, everything queued
    // before it has run.
    bool ran = false;
    app->run_on_main([&] { ran = true; });
    ASSERT_TRUE(pump_until([&] { return ran; }));
  }

  std::unique_ptr<GtkApp> app;
};

TEST_F(GtkShellTest, main_opens_at_900_by_700_with_the_page_and_its_version_from_the_bridge) {
  WebKitWebView* view = open_main();
  ASSERT_TRUE(wait_for_page(view, kBooted));
  GtkWindow* window = app->gtk_window("main");
  // The title and the theme property are read from the mapped window.
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
  EXPECT_STREQ(gtk_window_get_title(window), "Orvel Desktop Recorder");
  EXPECT_EQ(theme_variant(window), "dark");
  EXPECT_EQ(*run_js(view, "return [window.innerWidth, window.innerHeight];"), Json({900, 700}));
  // The version text is filled in from the bridge, so this also proves the bridge answers in main.
  EXPECT_EQ(*run_js(view, "return document.getElementById('version').textContent;"), std::string("Version ") + deployment::kVersion);
  EXPECT_EQ(*run_js(view, "return document.getElementById('product').textContent;"), "Orvel Desktop Recorder");
  EXPECT_EQ(*run_js(view, "return location.href;"), "orvel-ui://localhost/");
}

TEST_F(GtkShellTest, the_page_calls_commands_and_gets_their_answers_unchanged) {
  WebKitWebView* view = open_main();
  ASSERT_TRUE(wait_for_page(view, kBooted));
  // Plain JSON arguments arrive as args, and bytes stays null.
  EXPECT_EQ(sorted(run_js(view, "return await window.__ORVEL__.invoke('echo', {deviceId: 'mic', n: [1, 2]});")),
            sorted(Json{{"args", {{"deviceId", "mic"}, {"n", {1, 2}}}}, {"window", "main"}, {"bytes", nullptr}}));
  EXPECT_EQ(*run_js(view, "return await window.__ORVEL__.invoke('later');"), "from a worker");
  // A Uint8Array is sent as the call's bytes rather than as args, and comes back as an array of
  // numbers.
  EXPECT_EQ(*run_js(view, "return (await window.__ORVEL__.invoke('echo', new Uint8Array([0, 7, 255]))).bytes;"),
            Json({0, 7, 255}));
  // NAME is replaced by the call's arguments. A rejection returns its value, and a resolution
  // returns 'resolved'.
  const std::string rejected = "try { await window.__ORVEL__.invoke(NAME); return 'resolved'; } catch (e) { return e; }";
  auto with = [&](const std::string& name) {
    std::string body = rejected;
    // 4 is the length of "NAME".
    body.replace(body.find("NAME"), 4, name);
    return sorted(run_js(view, body));
  };
  EXPECT_EQ(with("'fails'"), sorted(Json{{"code", "DeviceNotFound"}, {"message", "gone"}}));
  // test_commands returned false for this one.
  EXPECT_EQ(with("'no_such_command'"), "Command no_such_command not found");
  // A built-in shell command that refuses a file URL.
  EXPECT_EQ(with("'shell|open_url', {url: 'file:///etc/passwd'}"), "Not allowed to open url file:///etc/passwd");
}

TEST_F(GtkShellTest, a_native_event_reaches_the_listener_until_it_unlistens) {
  WebKitWebView* view = open_main();
  ASSERT_TRUE(wait_for_page(view, kBooted));
  // listen resolves to the unlisten function, which is kept in window.stop.
  ASSERT_TRUE(run_js(view, R"(
    window.heard = [];
    window.stop = await window.__ORVEL__.listen('recording-status', (e) => window.heard.push(e));
    return true;)"));
  // The note holds a closing script tag, U+2028 and both quote marks; all must arrive unchanged in
  // the page.
  ASSERT_TRUE(app->emit_all("recording-status", {{"state", "recording"}, {"note", "</script>\u2028'\""}}));
  ASSERT_TRUE(app->emit_to("main", "recording-status", {{"state", "idle"}}));
  // Nobody listens to other-event, so heard stays at 2.
  ASSERT_TRUE(app->emit_all("other-event", 1));
  ASSERT_TRUE(wait_for_page(view, "window.heard.length === 2"));
  EXPECT_EQ(sorted(run_js(view, "return window.heard;")),
            nlohmann::json::parse(R"([{"event":"recording-status","payload":{"note":"</script>\u2028'\"","state":"recording"}},
                            {"event":"recording-status","payload":{"state":"idle"}}])"));

  // From a worker thread too, then no more after unlisten.
  asio::post(app->runtime(), [this] { (void)app->emit_all("recording-status", 3); });
  ASSERT_TRUE(wait_for_page(view, "window.heard.length === 3"));
  ASSERT_TRUE(run_js(view, R"(
    window.stop();
    window.marks = 0;
    await window.__ORVEL__.listen('mark', () => window.marks++);
    return true;)"));
  // This is sent after unlisten, so it must not be heard.
  ASSERT_TRUE(app->emit_all("recording-status", 4));
  // Events arrive in order: once the mark is in, the event before it has been dispatched.
  ASSERT_TRUE(app->emit_all("mark", 0));
  ASSERT_TRUE(wait_for_page(view, "window.marks === 1"));
  // Still 3: the event sent as 4 was dropped after stop().
  EXPECT_EQ(*run_js(view, "return window.heard.length;"), 3);
}

TEST_F(GtkShellTest, frequent_events_reach_the_page_in_emission_order_with_the_others) {
  WebKitWebView* view = open_main();
  ASSERT_TRUE(wait_for_page(view, kBooted));
  ASSERT_TRUE(run_js(view, R"(
    window.ticks = [];
    await window.__ORVEL__.listen('tick', (e) => window.ticks.push(e.payload));
    return true;)"));
  // The first two wait for the timer; the third takes them along, the last goes with the timer.
  ASSERT_TRUE(app->emit_all_frequent("tick", 1));
  ASSERT_TRUE(app->emit_all_frequent("tick", 2));
  // An ordinary event: it must not overtake 1 and 2, which are still waiting for the timer.
  ASSERT_TRUE(app->emit_to("main", "tick", 3));
  ASSERT_TRUE(app->emit_all_frequent("tick", 4));
  // Sent from a pool thread, so the frequent path is also exercised off the main thread.
  asio::post(app->runtime(), [this] { (void)app->emit_all_frequent("tick", 5); });
  ASSERT_TRUE(wait_for_page(view, "window.ticks.length === 5"));
  EXPECT_EQ(*run_js(view, "return window.ticks;"), Json({1, 2, 3, 4, 5}));
}

TEST_F(GtkShellTest, a_page_in_a_second_window_cannot_call_any_command) {
  WebKitWebView* main_view = open_main();
  // Only a label: the window loads the app page (it shows the version text) but gets no bridge.
  WindowConfig second = make_window_config("second");
  ASSERT_TRUE(app->create_window(second));
  WebKitWebView* view = app->web_view("second");
  ASSERT_TRUE(wait_for_page(view, kBooted));
  ASSERT_TRUE(wait_for_page(main_view, kBooted));
  // The page reports the missing bridge instead of a version.
  EXPECT_EQ(*run_js(view, "return document.getElementById('version').textContent;"),
            "Version unavailable: The native bridge is not available in this window");
  for (const char* call : {"window.__ORVEL__.invoke('echo')", "window.__ORVEL__.getVersion()",
                           "window.__ORVEL__.openUrl('https://example.com/')"}) {
    auto answer = run_js(view, std::string("try { await ") + call + "; return 'answered'; } catch (e) { return 'refused'; }");
    EXPECT_EQ(*answer, "refused") << call;
  }
  // Even posting to the handler name directly finds nothing in this view.
  EXPECT_EQ(*run_js(view, "return typeof (window.webkit && window.webkit.messageHandlers && "
                          "window.webkit.messageHandlers.orvel);"),
            "undefined");
}

// The policy forbids frames; with one allowed, a frame's message is still refused, since only the
// top frame holds the window's token.
TEST(GtkShellFrameTest, a_frames_message_is_refused_if_one_ever_loads) {
  GeneratedContext context = build_generated_context(embedded_assets());
  const auto frames = context.content_security_policy.find("frame-src 'none'");
  ASSERT_NE(frames, std::string::npos);
  // 16 is the length of "frame-src 'none'".
  context.content_security_policy.replace(frames, 16, "frame-src 'self'");
  auto built = GtkApp::build(context, {});
  ASSERT_TRUE(built) << built.error();
  auto& app = *built;
  app->set_command_handler(test_commands);
  ASSERT_TRUE(app->create_window(context.windows.at(0)));
  WebKitWebView* view = app->web_view("main");
  ASSERT_TRUE(wait_for_page(view, kBooted));
  // The frame loads the same page. If it has the handler, the script posts to it directly and
  // parses the raw reply.
  const auto from_frame = run_js(view, R"js(
    const frame = document.createElement('iframe');
    frame.src = '/';
    await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
    const handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
    if (!handlers || !handlers.orvel) return 'the frame has no handler';
    return JSON.parse(await handlers.orvel.postMessage(JSON.stringify({cmd: 'echo'})));)js");
  EXPECT_EQ(sorted(from_frame), sorted(Json{{"err", "Command echo not allowed from window `main` on this page"}}));
  // The refused frame does not disturb the top frame's own calls.
  EXPECT_EQ(*run_js(view, "return (await window.__ORVEL__.invoke('echo')).window;"), "main");
}

TEST_F(GtkShellTest, a_foreign_page_gets_no_bridge_and_no_events) {
  WebKitWebView* main_view = open_main();
  ASSERT_TRUE(wait_for_page(main_view, kBooted));
  // The mark listener tells the test when events have been dispatched in main.
  ASSERT_TRUE(run_js(main_view, "window.marks = 0; await window.__ORVEL__.listen('mark', () => window.marks++); return 1;"));
  // A data URL is a foreign page, outside the asset origin.
  WindowConfig login = make_window_config("auth-login", "data:text/html,<p>identity provider</p>");
  ASSERT_TRUE(app->create_window(login));
  WebKitWebView* view = app->web_view("auth-login");
  ASSERT_TRUE(wait_for_page(view, shows_text("identity provider")));
  EXPECT_EQ(*run_js(view, "return typeof window.__ORVEL__;"), "undefined");
  // The page defines its own dispatch, so any event script sent to it would be counted.
  ASSERT_TRUE(run_js(view, "window.seen = []; window.__ORVEL__ = {dispatch: (e, p) => window.seen.push(e)}; return 1;"));
  ASSERT_TRUE(app->emit_all("recording-status", 1));
  // Both events go to every window in one pass: once `main` has the second, the first has been
  // dispatched (a script sent to a view runs before the next one sent to it).
  ASSERT_TRUE(app->emit_all("mark", 0));
  ASSERT_TRUE(wait_for_page(main_view, "window.marks === 1"));
  // Nothing was dispatched to the foreign page.
  EXPECT_EQ(*run_js(view, "return window.seen.length;"), 0);
}

TEST_F(GtkShellTest, the_navigation_handler_sees_every_url_and_can_cancel) {
  open_main();
  std::vector<std::string> asked;
  WindowConfig login = make_window_config("auth-login", "data:text/html,<p>sign in</p>");
  login.on_navigation = [&](std::string_view url) {
    asked.emplace_back(url);
    // Returning false cancels the navigation, here for callback URLs only.
    return !url.starts_with("orvel://callback");
  };
  ASSERT_TRUE(app->create_window(login));
  WebKitWebView* view = app->web_view("auth-login");
  ASSERT_TRUE(wait_for_page(view, shows_text("sign in")));
  ASSERT_TRUE(run_js(view, "location.href = 'orvel://callback?code=1&state=2'; return 1;"));
  // Two questions: the initial data: load, then the callback.
  ASSERT_TRUE(pump_until([&] { return asked.size() == 2; }));
  // The cancelled navigation leaves the page as it was.
  EXPECT_TRUE(wait_for_page(view, shows_text("sign in")));
  EXPECT_EQ(asked, (std::vector<std::string>{"data:text/html,<p>sign in</p>", "orvel://callback?code=1&state=2"}));
}

TEST_F(GtkShellTest, main_does_not_leave_the_asset_origin) {
  // Every navigation is asked about (the shell's verdict follows at once), and every load that
  // started is recorded.
  std::vector<std::string> asked, loaded;
  WebKitWebView* view = open_main([&](std::string_view url) {
    asked.emplace_back(url);
    return true;
  });
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
  auto on_load = +[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) static_cast<std::vector<std::string>*>(data)->emplace_back(webkit_web_view_get_uri(v));
  };
  // loaded is a local, so the handler is disconnected at the end, before the vector goes away,
  // while the view lives on in the fixture.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), &loaded);
  ASSERT_TRUE(wait_for_page(view, kBooted));
  // The web engine refuses these two itself, before anything is asked.
  for (const std::string target : {"file:///etc/hostname", "data:text/html,<p>x</p>"})
    ASSERT_TRUE(run_js(view, "location.href = '" + target + "'; return 1;"));
  // It shares a prefix with the asset origin, so the host must be matched in full.
  const std::string other_host = "orvel-ui://localhost.evil/";
  ASSERT_TRUE(run_js(view, "location.href = '" + other_host + "'; return 1;"));
  ASSERT_TRUE(pump_until([&] { return std::ranges::count(asked, other_host) == 1; }));
  // A navigation requested from the native side is asked about too.
  ASSERT_TRUE(app->navigate_window("main", "data:text/html,<p>y</p>"));
  ASSERT_TRUE(pump_until([&] { return std::ranges::count(asked, "data:text/html,<p>y</p>") == 1; }));

  // Inside the origin it goes, and the route falls back to the page; none of the refused ones
  // started loading before it.
  ASSERT_TRUE(run_js(view, "location.href = '/settings'; return 1;"));
  // The route serves the page again, so it boots a second time.
  ASSERT_TRUE(wait_for_page(view, "location.pathname === '/settings' && " + std::string(kBooted)));
  // Two loads: the initial page and /settings. None of the refused targets started.
  EXPECT_EQ(loaded.size(), 2u);  // the page, then the route
  for (const auto& uri : loaded) EXPECT_TRUE(is_asset_origin(uri)) << uri;
  g_signal_handlers_disconnect_by_data(view, &loaded);
}

TEST_F(GtkShellTest, without_its_inline_script_hash_the_page_stays_blank) {
  EmbeddedAssets stripped = embedded_assets();
  // With no hashes, the policy allows no inline script, so the page never boots.
  stripped.page_hashes = {};
  app->set_assets(&stripped);
  WebKitWebView* view = open_main();
  // The policy's refusal is reported to the page: once it has been, the script had its chance.
  WebKitUserScript* watch = webkit_user_script_new(
      "window.refused = 0; document.addEventListener('securitypolicyviolation', () => window.refused++);",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), watch);
  webkit_user_script_unref(watch);
  ASSERT_TRUE(wait_for_page(view, "document.readyState === 'complete' && window.refused > 0"));
  // Neither data-booted nor the product element was ever set up.
  EXPECT_EQ(*run_js(view, "return document.documentElement.dataset.booted || null;"), nullptr);
  EXPECT_EQ(*run_js(view, "return document.getElementById('product');"), nullptr);
}

TEST_F(GtkShellTest, a_close_request_can_be_refused_and_the_next_one_closes) {
  // The window manager's close button, and the page's own close (window.close(), the end of an
  // automation session).
  const std::vector<std::pair<std::string, std::function<void(GtkApp&)>>> requests = {
      {"window manager", [](GtkApp& shell) { gtk_window_close(shell.gtk_window("main")); }},
      {"page", [](GtkApp& shell) { webkit_web_view_try_close(shell.web_view("main")); }},
  };
  for (const auto& [name, request_close] : requests) {
    SCOPED_TRACE(name);
    WebKitWebView* view = open_main();
    ASSERT_TRUE(wait_for_page(view, kBooted));
    // The first CloseRequested is prevented, and the second passes.
    int refusals = 1;
    std::vector<WindowEventKind> seen;
    app->on_window_event("main", [&](const WindowEvent& e) {
      // Focus events come at any time, so they are left out of the expected sequence.
      if (e.kind == WindowEventKind::Focused) return;
      seen.push_back(e.kind);
      if (e.kind == WindowEventKind::CloseRequested && refusals-- > 0) *e.prevent_close = true;
    });
    request_close(*app);
    ASSERT_TRUE(pump_until([&] { return !seen.empty(); }));
    // This lets the close handling queued after the handler finish before checking that the window
    // remains.
    settle();
    EXPECT_TRUE(app->has_window("main"));
    request_close(*app);
    ASSERT_TRUE(pump_until([&] { return !app->has_window("main"); }));
    // Two requests, then one destruction.
    EXPECT_EQ(seen, (std::vector<WindowEventKind>{WindowEventKind::CloseRequested, WindowEventKind::CloseRequested,
                                                  WindowEventKind::Destroyed}));
  }
}

TEST_F(GtkShellTest, close_window_destroys_without_asking) {
  open_main();
  ASSERT_TRUE(app->create_window(make_window_config("auth-login", "data:text/html,x")));
  bool asked = false, destroyed = false;
  app->on_window_event("auth-login", [&](const WindowEvent& e) {
    asked |= e.kind == WindowEventKind::CloseRequested;
    destroyed |= e.kind == WindowEventKind::Destroyed;
  });
  // close_window succeeds, but destruction happens later, so the window is still listed right
  // after.
  ASSERT_TRUE(app->close_window("auth-login"));
  EXPECT_TRUE(app->has_window("auth-login"));
  ASSERT_TRUE(pump_until([&] { return destroyed; }));
  // No CloseRequested: the window was destroyed without asking.
  EXPECT_FALSE(asked);
  EXPECT_EQ(app->window_labels(), std::vector<std::string>{"main"});
  // Closing a label that no longer exists returns false.
  EXPECT_FALSE(app->close_window("auth-login"));
}

TEST(GtkRunTest, run_creates_the_windows_then_calls_setup_then_announces_the_launch_deep_links) {
  GtkOptions options;
  // Deep links passed at launch.
  options.deep_links = {"orvel://callback?code=1"};
  auto app = GtkApp::build(build_generated_context(embedded_assets()), options);
  ASSERT_TRUE(app) << app.error();
  std::vector<std::string> heard;
  (*app)->listen("deep-link://new-url", [&](std::string_view payload) { heard.emplace_back(payload); });
  bool main_existed = false;
  // Setup runs once main exists and before the deep links are announced. exit(7) makes run return
  // 7.
  const int status = (*app)->run([&](App& shell) {
    main_existed = shell.has_window("main");
    EXPECT_TRUE(heard.empty());
    shell.exit(7);
  });
  EXPECT_EQ(status, 7);
  EXPECT_TRUE(main_existed);
  // The launch links come as one JSON array payload.
  EXPECT_EQ(heard, std::vector<std::string>{R"(["orvel://callback?code=1"])"});
}

}  // namespace
}  // namespace orvel::shell
