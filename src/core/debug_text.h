// The debug form of a text, as log fields and error debug texts show it: between double
// quotes, with \" \\ \n \r \t \0 and every other control or invisible character escaped as
// \u{hex} (ESC is \u{1b}). Printable non-ASCII characters stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace orvel::core {

std::string debug_text(std::string_view text);

// The text as it is, but for its control characters (C0, DEL and C1), escaped as debug_text
// does, so a text from outside cannot start a log line of its own or a terminal sequence.
std::string escape_controls(std::string_view text);

}  // namespace orvel::core
