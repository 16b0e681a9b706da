// The two roads by which the sign-in callback reaches the running instance besides the sign-in
// window itself: URLs of the `orvel` scheme, and a second launch's command line.
#pragma once

#include "platform/single_instance.h"
#include "shell/app.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvel::app {

inline constexpr std::string_view kCallbackPrefix = "orvel://callback";

// At least the 16 bytes of the prefix, compared byte for byte.
bool is_callback_address(std::string_view text);

// Listener of "deep-link://new-url": the payload is a JSON array of URL strings.
void on_deep_link_urls(shell::App& app, std::string_view payload);

// A second launch: its command line (executable first) and working folder (unused). When `main`
// has gone (the program is finishing a recording after a quit), any launch opens it again first,
// so a launch always gets a window; a callback address then goes to a waiting sign-in as ever.
void handle_single_instance(shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Serves later launches on the main loop: each one's command line goes to handle_single_instance.
void listen_for_second_launches(platform::SingleInstance& instance, shell::App& app);

}  // namespace orvel::app
