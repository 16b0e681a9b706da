/*
 * Routes sign-in callbacks and other deep links that arrive from two sources: URL events and
 * second launches. A callback address goes to the sign-in waiting in LoginState, when there is
 * one. Any other URL from an event goes to the page as a "deep-link-received" event. A second
 * launch first makes sure the main window exists. It then delivers the first callback argument it
 * finds, or otherwise focuses the window.
 */
#include "app/deep_links.h"

#include "app/close_guard.h"
#include "auth/login_state.h"
#include "logs/log.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace orvel::app {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib";

// The URL's normalised serialisation, or none when it does not parse as an absolute URL.
std::optional<std::string> normalise_url(const std::string& text) {
  // G_URI_FLAGS_ENCODED keeps percent-escapes as given, so the serialisation does not decode them.
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  char* serialised = g_uri_to_string(uri);
  g_uri_unref(uri);
  // Some parsed forms (no host and a path starting "//") have no serialisation.
  if (!serialised) return std::nullopt;
  std::string result = serialised;
  // g_uri_to_string returns memory the caller must free, so the text is copied before g_free.
  g_free(serialised);
  return result;
}

// Hands the address to a waiting sign-in. True when one was waiting.
bool deliver_to_pending_login(shell::App& app, const std::string& address, std::string_view context) {
  auto state = app.try_state<auth::LoginState>();
  if (!state) return false;
  // Locking can fail; that is logged with the given context and treated as if no sign-in were
  // waiting.
  auto pending = auth::lock_login_state(*state, context);
  if (!pending) {
    logs::error(kLogTarget, "{}", pending.error());
    return false;
  }
  // Locked, but no sign-in is waiting, so the caller falls back to its other route.
  if (!*pending) return false;
  auth::deliver_login_reply(std::move(**pending), address);
  return true;
}

}  // namespace

bool is_callback_address(std::string_view text) { return text.starts_with(kCallbackPrefix); }

void on_deep_link_urls(shell::App& app, std::string_view payload) {
  const auto urls = nlohmann::json::parse(payload, nullptr, false);
  // parse is called without exceptions, so bad JSON yields a discarded value, which is not an
  // array and is ignored here.
  if (!urls.is_array() || urls.empty()) return;
  std::vector<std::string> parsed;
  for (const auto& element : urls) {
    // One bad element drops the whole batch, not just that element.
    if (!element.is_string()) return;
    auto url = normalise_url(element.get<std::string>());
    if (!url) return;
    parsed.push_back(std::move(*url));
  }
  // Only the first URL is acted on; the rest are parsed only to vet the batch. For example, with
  // two valid URLs whose first is a callback, the callback is delivered and the second is ignored.
  const std::string& url = parsed.front();
  // A callback with no sign-in waiting falls through and is emitted like any other link.
  if (is_callback_address(url) && deliver_to_pending_login(app, url, "handling deep-link login callback")) return;
  if (auto emitted = app.emit_all("deep-link-received", shell::Json(url)); !emitted) {
    logs::info(kLogTarget, "Failed to emit deep link event: {}", emitted.error());
  }
}

void handle_single_instance(shell::App& app, const std::vector<std::string>& args, const std::string&) {
  if (!app.has_window("main")) {
    if (auto reopened = app.reopen_window("main"); reopened) guard_main_window(app);
    else logs::error(kLogTarget, "Opening the main window again for a launch failed: {}", reopened.error());
  }
  // Starts at 1 to skip the executable.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (!is_callback_address(args[i])) continue;
    // Delivered unchanged; without a waiting sign-in the address is dropped silently.
    deliver_to_pending_login(app, args[i], "handling single-instance login callback");
    // Returning skips the focus below, and only the first callback argument is tried.
    return;
  }
  // Checked again, since the reopen above may have failed.
  if (app.has_window("main")) (void)app.focus_window("main");
}

void listen_for_second_launches(platform::SingleInstance& instance, shell::App& app) {
  instance.listen([&app](platform::SecondLaunch launch) { handle_single_instance(app, launch.args, launch.cwd); });
}

}  // namespace orvel::app
