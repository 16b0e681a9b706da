// The commands the dispatcher runs, grouped by the subsystem that does their work. Each reads
// its inputs through CommandInput in the order the page's contract fixes, and answers a JSON
// value or its error value.
#pragma once

#include "app/command_input.h"

namespace orvel::app::commands {

// Sign-in window
shell::InvokeResult cancel_login(CommandInput& in);
shell::InvokeResult focus_login_window(CommandInput& in);

}  // namespace orvel::app::commands
