// The debug form of a text, as log fields and error debug texts show it: between double
// quotes, with \" \\ \n \r \t \0 and every other control or invisible character escaped as
// \u{hex} (ESC is \u{1b}). Printable non-ASCII characters stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace orvel::core {

std::string debug_text(std::string_view text);

}  // namespace orvel::core
