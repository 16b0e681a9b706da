// A test binary's run in a child process, watched by the process that made its temporary home.
// The home goes only once every process the run started has ended: one still running could
// write there after the removal. The web engine's helpers outlive the shell or the program that
// used them until their connection to it closes, and the storage helper writes the page origin's
// folder as it shuts down.
#pragma once

#include <string>
#include <vector>

namespace orvel::test {

// Runs this binary again with `args` (its own arguments, as main got them) in a child process and
// returns its exit status once the child and everything it left behind have ended (this process
// is their subreaper, so all of it comes here). What still runs a minute after the child ended is
// named, killed, and the status is then 1.
int run_supervised(const std::vector<std::string>& args);

// True in the child that run_supervised started, which then runs the cases itself. It ends with
// its supervisor.
bool supervised_child();

}  // namespace orvel::test
