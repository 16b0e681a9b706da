// The headless shell the bridge and link targets drive: made once per process, with the shared
// states the program manages, a `main` window and the command dispatcher.
#pragma once

#include "shell/headless_app.h"

namespace orvel::fuzz {

shell::HeadlessApp& fuzz_app();

}  // namespace orvel::fuzz
