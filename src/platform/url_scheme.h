// Registers the program as the current user's handler of a URL scheme: a desktop entry in
// $XDG_DATA_HOME/applications made the scheme's default handler through GIO.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace orvel::platform {

// Quotes one Exec argument by the Desktop Entry rules (always double-quoted; `"`, `` ` ``, `$`
// and `\` escaped inside the quotes, then `\` escaped again for the string value; `%` doubled).
std::string quote_exec_argument(std::string_view argument);

// The desktop entry's text for the executable and scheme.
std::string scheme_desktop_entry(const std::filesystem::path& executable, std::string_view scheme,
                                 std::string_view identifier, std::string_view product_name);

// Writes "<identifier>.desktop" (temporary file renamed into place) and makes it the default
// handler of x-scheme-handler/<scheme>. The error names the step that failed.
std::expected<void, std::string> register_url_scheme(std::string_view scheme, std::string_view identifier,
                                                     std::string_view product_name);

// The running executable's full path.
std::expected<std::filesystem::path, std::string> current_executable();

}  // namespace orvel::platform
