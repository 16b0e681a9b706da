// The interface's log commands: send_logs (a line from the interface into this log) and
// export_logs (the log files zipped onto the desktop), with their shared level and error types.
#pragma once

#include <expected>
#include <string>

#include "core/json.h"

#include "logs/log.h"

namespace orvel::logs {

enum class LogLevel { Error, Warn, Info, Debug };

// Reads "error", "warn", "info", "debug" or the one-member form {"info": null}; the error is the
// JSON reader's message ("unknown variant `warning`, expected one of `error`, `warn`, `info`, `debug`").
std::expected<LogLevel, std::string> log_level_from_json(const core::json::Record& value);
std::string_view to_string(LogLevel level);  // "error", "warn", "info", "debug"

struct LogCommandError {
  std::string code;  // lower-case snake case, fixed per failure
  std::string message;

  core::json::Record to_json() const { return {{"code", code}, {"message", message}}; }
};

// Logs "[Frontend] {message}" at `level` under the target "frontend_logs", with the field
// extra_json holding `extra` as compact JSON text (null when absent).
void send_logs(const std::string& message, LogLevel level, const core::json::Record& extra);

// The command as the bridge calls it: reads message, level and the optional extra from the
// argument object in that order and answers null, or the dispatcher's argument error text
// ("command send_logs missing required key message", "invalid args `level` for command `send_logs`: …").
std::expected<core::json::Record, std::string> send_logs_command(const core::json::Record& args);

// Packs the log folder's .log files into "orvel-logs-%Y-%m-%d.zip" on the desktop and answers
// the archive's path.
std::expected<std::string, LogCommandError> export_logs();

}  // namespace orvel::logs
