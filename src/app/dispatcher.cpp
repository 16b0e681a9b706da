#include "app/dispatcher.h"

#include "app/commands.h"
#include "logs/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <array>
#include <exception>

namespace orvel::app {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib";

const auto kTable = std::to_array<CommandEntry>({
    {"cancel_login", Runs::Sync, commands::cancel_login},
    {"focus_login_window", Runs::Sync, commands::focus_login_window},
});

// Runs one command; whatever it throws becomes its one answer.
shell::InvokeResult run_guarded(const CommandEntry& entry, shell::App& app, shell::Invoke& invoke) {
  try {
    CommandInput input(app, invoke);
    return entry.run(input);
  } catch (const std::exception& e) {
    logs::error(kLogTarget, "Command {} failed: {}", entry.name, e.what());
    return std::unexpected(shell::Json(fmt::format("Command {} failed: {}", entry.name, e.what())));
  } catch (...) {
    logs::error(kLogTarget, "Command {} failed", entry.name);
    return std::unexpected(shell::Json(fmt::format("Command {} failed", entry.name)));
  }
}

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

bool invoke_handler(shell::App& app, shell::Invoke invoke, shell::Responder respond) {
  const CommandEntry* entry = nullptr;
  for (const auto& candidate : kTable) {
    if (candidate.name == invoke.command) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) return false;
  if (entry->runs == Runs::Sync) {
    respond(run_guarded(*entry, app, invoke));
    return true;
  }
  asio::post(app.runtime(), [entry, &app, invoke = std::move(invoke), respond = std::move(respond)]() mutable {
    respond(run_guarded(*entry, app, invoke));
  });
  return true;
}

}  // namespace orvel::app
