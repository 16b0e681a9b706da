// GLib, GTK and WebKit messages enter the log pipeline as events with the target
// "glib::<log domain>" ("glib" without a domain).
#pragma once

#include "logs/filter.h"

namespace orvel::logs {

// Messages more verbose than `most_verbose` are dropped at once. Panics when installed twice.
void install_glib_bridge(LevelFilter most_verbose);

}  // namespace orvel::logs
