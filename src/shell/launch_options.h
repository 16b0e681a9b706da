// The GTK shell's options, read from the program's command line.
#pragma once

#include "shell/generated_context.h"

#include <string>
#include <vector>

namespace orvel::shell {

struct GtkOptions {
  // Accept WebDriver sessions (WebKitWebDriver); `main`'s view is the session's browsing context.
  bool automation = false;
  // Launch arguments of the deep-link scheme, announced as "deep-link://new-url" after setup.
  std::vector<std::string> deep_links;
};

// "--automation" turns automation on; arguments that start with a configured deep-link scheme
// and ":" are deep links.
GtkOptions gtk_options_from_args(int argc, char** argv, const GeneratedContext& context);

}  // namespace orvel::shell
