/*
 * Turns the command line into GTK shell options, skipping the program name in argv[0].
 */
#include "shell/launch_options.h"

#include <string_view>

namespace orvel::shell {

GtkOptions gtk_options_from_args(int argc, char** argv, const GeneratedContext& context) {
  GtkOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") options.automation = true;
    // The length check makes the ':' index valid. With scheme "orvel", "orvel:x" and "orvel:"
    // match, while "orvel" and "orvelx:" do not. An argument that matches several schemes is added
    // once for each.
    for (const auto& scheme : context.deep_link_schemes)
      if (arg.size() > scheme.size() && arg.starts_with(scheme) && arg[scheme.size()] == ':')
        options.deep_links.emplace_back(arg);
  }
  return options;
}

}  // namespace orvel::shell
