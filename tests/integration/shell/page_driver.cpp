/*
 * Lets a test drive a WebKit page from the thread that iterates the default GLib main context.
 * pump_until polls a predicate while dispatching that context. run_js starts an async script and
 * pumps until its callback has stored a JSON value or an error. wait_for_page calls run_js again
 * and again from inside pump_until, so each poll nests a second pump.
 */
#include "page_driver.h"

#include <webkit2/webkit2.h>

#include <thread>

namespace orvel::test {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return wait_until(done, timeout, [] {
    // The FALSE asks for a non-blocking iteration. When nothing was dispatched, the 2 ms sleep
    // keeps the loop from spinning hot.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
}

namespace {
struct ScriptResult {
  bool done = false;
  std::expected<shell::Json, std::string> value = std::unexpected("no answer");
};
}  // namespace

std::expected<shell::Json, std::string> run_js(WebKitWebView* view, const std::string& body) {
  // On the heap: a script that never ends would answer after this call has given up.
  auto* result = new ScriptResult;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* async, gpointer data) {
        auto* r = static_cast<ScriptResult*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
        if (!value) {
          r->value = std::unexpected(std::string(error->message));
          g_error_free(error);
        } else {
          // Undefined has no JSON form, so it becomes a JSON null rather than a parse of nothing.
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          r->value = json ? shell::Json::parse(json) : shell::Json(nullptr);
          g_free(json);
          g_object_unref(value);
        }
        r->done = true;
      },
      result);
  if (!pump_until([&] { return result->done; })) return std::unexpected("the script did not finish");
  auto value = std::move(result->value);
  delete result;
  return value;
}

bool wait_for_page(WebKitWebView* view, const std::string& condition, std::chrono::milliseconds timeout) {
  return pump_until(
      [&] {
        // Wrapping the condition in Boolean() makes any truthy value equal JSON true. A script
        // that throws counts as not yet true.
        auto value = run_js(view, "return Boolean(" + condition + ");");
        return value && *value == true;
      },
      timeout);
}

}  // namespace orvel::test
