// Leaving the program. A quit signal (SIGTERM, SIGINT) ends the event loop as closing the last
// window does; whichever way the loop ended, a recording still running is then stopped, so that
// its stem is complete on disk.
#pragma once

#include "shell/app.h"

namespace orvel::app {

// SIGTERM and SIGINT end the event loop with status 0 (handled on the default main context).
void quit_on_signals(shell::App& app);

// Stops a recording still in progress and waits for its threads; nothing is post-processed.
void stop_recording_on_exit(shell::App& app);

}  // namespace orvel::app
