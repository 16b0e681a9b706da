// The URL opener's scope: which addresses the interface may hand to the system's handler.
#pragma once

#include <string_view>

namespace orvel::shell {

// True for "mailto:…", "tel:…", "http://…" and "https://…" (scheme compared without case).
bool opener_allows(std::string_view url);

}  // namespace orvel::shell
