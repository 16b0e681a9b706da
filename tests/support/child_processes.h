// The processes this one started, or adopted as their subreaper.
#pragma once

#include <sys/types.h>

namespace orvel::test {

// Whether process `pid` has ended: gone, or waiting for its parent to collect it.
bool process_ended(pid_t pid);

// Collects every ended child that `which` names (as waitpid's first argument does: -1 any child,
// -GROUP the children in process group GROUP); true once none of those children is left.
bool children_collected(pid_t which = -1);

}  // namespace orvel::test
