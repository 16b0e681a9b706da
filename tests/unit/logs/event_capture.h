// Installs the process's pipeline once (every level, written to a file in the temporary home) and
// records every event it passes to the forwarding layer; take_events() hands over those recorded
// so far.
#pragma once

#include <vector>

#include "logs/log.h"

namespace orvel::test {

void capture_events();
std::vector<logs::Event> take_events();

}  // namespace orvel::test
