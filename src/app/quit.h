// Leaving the program. A quit signal (SIGTERM, SIGINT) ends the event loop as closing the last
// window does. Whichever way the loop ended, the windows go at once and, before the process ends,
// the recording is brought to a whole state on disk: the recording command in flight (a start or
// a stop) finishes, a recording still running is stopped, and post-processing runs finish, so a
// stopped recording is delivered in the format asked for. A second quit signal ends the wait.
// A launch meanwhile brings `main` back (see deep_links.h): the program then carries on as before
// the quit, and what was being finished finishes in the background.
#pragma once

#include "shell/app.h"

#include <chrono>

namespace orvel::app {

// Up to this long for the recording command in flight: a start may wait out the audio server's
// 3 s timeouts twice (connecting, then the stream).
inline constexpr std::chrono::milliseconds kRecordingLaneBound{10'000};

// SIGTERM and SIGINT end the event loop with status 0 (handled on the default main context); once
// the loop has ended, one ends the wait of leave_after_loop.
void quit_on_signals(shell::App& app);

// The recording lane takes no more commands and finishes what it holds (up to `lane_bound`),
// the recording still running is stopped and waited for (not post-processed: its stem and
// temporary side file stay), then every post-processing run is waited for, without bound.
void finish_recording_before_exit(shell::App& app, std::chrono::milliseconds lane_bound = kRecordingLaneBound);

enum class AfterLoop { Leave, RunAgain };

// On the window's thread after the loop has ended: closes the windows, runs
// finish_recording_before_exit on a thread of its own and serves the default main context
// meanwhile, until it is done or a quit signal comes (Leave). When a launch has brought `main`
// back, it returns RunAgain once the recording commands have settled and the lane is open again;
// the caller runs the loop again and comes back here when it ends.
AfterLoop leave_after_loop(shell::App& app);

}  // namespace orvel::app
