// The command bridge between a page and App::handle_invoke, free of any toolkit so that the
// GTK views and the headless app run the very same checks.
//
// A page posts one message per call, a JSON text {"cmd": name, "args": {...}} or, for a byte
// payload, {"cmd": name, "bytes": "<base64>"}. The reply is an envelope {"ok": value} or
// {"err": value}, which the injected script turns into a resolved or rejected promise.
#pragma once

#include "shell/app.h"

#include <string>
#include <string_view>

namespace orvel::shell {

// Our own scheme for the embedded assets (not the deep-link scheme).
inline constexpr std::string_view kAssetScheme = "orvel-ui";
inline constexpr std::string_view kAssetOrigin = "orvel-ui://localhost";
inline constexpr std::string_view kMainWindow = "main";

std::string asset_url(std::string_view path);  // "/index.html" → "orvel-ui://localhost/index.html"

// True when a page at this address is served from the embedded assets.
bool is_asset_origin(std::string_view page_uri);

// Whether a page in this window may call commands at all: only `main`, and only while it shows
// the embedded assets.
bool bridge_allowed(std::string_view window_label, std::string_view page_uri);

// Where a navigation of a window's page may go: `main` stays on the embedded assets (other
// addresses go to the system's handler when the opener allows them); other windows go anywhere.
enum class NavigationDecision { Allow, OpenExternally, Refuse };
NavigationDecision decide_navigation(std::string_view window_label, std::string_view target_uri);

// A fresh secret for one window's top frame (32 hex digits).
std::string new_bridge_token();

// Checks the sender, reads the message and routes it through app.handle_invoke. `respond` is
// called exactly once, possibly on another thread. `top_frame_token`, when not empty, is the
// secret given to the window's top frame alone: a message without it came from a nested frame.
void bridge_call(App& app, std::string_view window_label, std::string_view page_uri, std::string_view message,
                 Responder respond, std::string_view top_frame_token = {});

// The reply envelope for the page.
Json reply_envelope(const InvokeResult& result);

}  // namespace orvel::shell
