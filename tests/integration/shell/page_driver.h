// Drives pages of the GTK shell from a test on the main thread: pumps the main context while it
// waits, and runs scripts in a view, returning their value as JSON.
#pragma once

#include "shell/app.h"
#include "support/wait.h"

#include <chrono>
#include <expected>
#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace orvel::test {

// Runs the default main context until `done` holds; false after the timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience);

// Runs `body` as the body of an async function in the page; its value as JSON, or the
// rejection's message.
std::expected<shell::Json, std::string> run_js(WebKitWebView* view, const std::string& body);

// Waits until `condition` (a script expression) is true in the page.
bool wait_for_page(WebKitWebView* view, const std::string& condition,
                   std::chrono::milliseconds timeout = kPatience);

}  // namespace orvel::test
