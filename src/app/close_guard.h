// The main window's close guard: while a recording runs, or a start is on its way, the first close
// is refused with a notice, the second one goes through (the exit then finishes the start and
// stops the recording, see app/quit.h).
#pragma once

#include "shell/app.h"

namespace orvel::app {

inline constexpr const char* kCloseRefusedNotice =
    "A recording is in progress. Press either stop the recording or press close again to force quit.";

void on_close_requested(shell::App& app, const shell::WindowEvent& event);

// Attaches the guard to `main`, when it exists; once per window made.
void guard_main_window(shell::App& app);

}  // namespace orvel::app
