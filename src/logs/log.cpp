/*
 * Writes each event to standard error as "LEVEL target: message" plus a line feed. enabled lets
 * every event through, and fields and source location are not printed.
 */
#include "logs/log.h"

#include <cstdio>

namespace orvel::logs {

// Stand-in until the pipeline is installed: everything to standard error.
bool enabled(Level, std::string_view) { return true; }

void dispatch(Event event) {
  std::string line = fmt::format("{} {}: {}", level_name(event.level), event.target, event.message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

}  // namespace orvel::logs
