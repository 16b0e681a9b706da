/*
 * Logs, diagnostics and the update check: thin wrappers that call the helper and map its result to
 * the answer. Error types differ, so each converts its own error to JSON.
 */
#include "app/commands.h"

#include "app/update_check.h"
#include "logs/log_commands.h"
#include "logs/session_context.h"
#include "platform/system_profile.h"

namespace orvel::app::commands {

shell::InvokeResult send_logs(CommandInput& in) {
  // A bytes payload or a missing first argument is refused here, with the dispatcher's texts.
  if (auto first = in.member("message"); !first) return std::unexpected(first.error());
  // The whole argument object goes to the helper, not just the message.
  auto answer = logs::send_logs_command(in.args());
  if (!answer) return std::unexpected(shell::Json(answer.error()));
  return *answer;
}

shell::InvokeResult export_logs(CommandInput&) {
  auto path = logs::export_logs();
  if (!path) return std::unexpected(path.error().to_json());
  return shell::Json(*path);
}

shell::InvokeResult get_diagnostics_info(CommandInput&) { return logs::get_diagnostics_info(); }

shell::InvokeResult get_login_system_profile(CommandInput&) {
  return platform::to_json(platform::get_login_system_profile());
}

shell::InvokeResult check_for_update(CommandInput&) {
  auto newer = app::check_for_update();
  if (!newer) return std::unexpected(shell::Json(newer.error()));
  // No newer version answers null; otherwise the found value is returned.
  return *newer ? shell::Json(**newer) : shell::Json(nullptr);
}

}  // namespace orvel::app::commands
