// The process-wide log pipeline: filter, then the text formatter, then the forwarding layer.
// It is installed once at start-up and never replaced. Before that, events go to standard error
// unfiltered; with install_silence() (the log file failed to open) nothing is written anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "logs/filter.h"
#include "logs/log.h"

namespace orvel::logs {

// fd: an open descriptor (appended to, one write per line), or -1 for standard error.
// Panics when a pipeline (or the silence) is already installed.
void install_pipeline(Filter filter, int fd, bool color);
void install_silence();

// The last layer. It sees only events the filter enables, after they were written, and only while
// forwarding is on. Events logged from inside the forwarder on the same thread are not forwarded.
using Forwarder = std::function<void(const Event&)>;
void set_forwarder(Forwarder forwarder);

// Off at process start; switched on once by the setup step, never off again.
bool log_forwarding_enabled();
void enable_log_forwarding();

// The most verbose level the installed filter enables (Trace before installation, Off when silent).
LevelFilter max_level();

// The folder of the log file, set once at start-up (a later attempt is ignored).
void set_log_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> log_dir();

}  // namespace orvel::logs
