/*
 * Looks up the called command in a fixed name table and runs it the way its entry says. That is
 * either at once on the calling thread, or as a task on the runtime, on a waiting thread of its
 * own, or in the recording lane. Every run goes through run_guarded, so an exception thrown by a
 * command becomes the call's error answer. An entry with an arrival step runs that step on the
 * calling thread first; the step may swap in the work the task will run.
 */
#include "app/dispatcher.h"

#include "app/commands.h"
#include "app/recording_lane.h"
#include "logs/log.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <exception>

namespace orvel::app {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib";

// Names are matched by a linear scan in table order, so a duplicated name would leave its later
// entry unreachable. Only upload_recording has an arrival step.
const auto kTable = std::to_array<CommandEntry>({
    {"login", Runs::WaitingTask, commands::login},
    {"send_logs", Runs::Task, commands::send_logs},
    {"export_logs", Runs::Task, commands::export_logs},
    {"enable_keys", Runs::Sync, commands::enable_keys},
    {"get_session", Runs::Task, commands::get_session},
    {"cancel_login", Runs::Sync, commands::cancel_login},
    {"disable_keys", Runs::Sync, commands::disable_keys},
    {"read_settings", Runs::Sync, commands::read_settings},
    {"cancel_upload", Runs::Sync, commands::cancel_upload},
    {"session_delete", Runs::Task, commands::session_delete},
    {"stop_recording", Runs::RecordingTask, commands::stop_recording},
    {"update_setting", Runs::Sync, commands::update_setting},
    {"get_recordings", Runs::Task, commands::get_recordings},
    {"pause_recording", Runs::RecordingTask, commands::pause_recording},
    {"start_recording", Runs::RecordingTask, commands::start_recording},
    {"resume_recording", Runs::RecordingTask, commands::resume_recording},
    {"status_recording", Runs::Sync, commands::status_recording},
    {"rename_recording", Runs::Task, commands::rename_recording},
    {"upload_recording", Runs::WaitingTask, commands::upload_recording, commands::register_upload},
    {"check_for_update", Runs::Task, commands::check_for_update},
    {"get_audio_devices", Runs::Sync, commands::get_audio_devices},
    {"show_notification", Runs::Sync, commands::show_notification},
    {"delete_recordings", Runs::Task, commands::delete_recordings},
    {"preview_recording", Runs::Task, commands::preview_recording},
    {"focus_login_window", Runs::Sync, commands::focus_login_window},
    {"set_selected_device", Runs::Sync, commands::set_selected_device},
    {"get_diagnostics_info", Runs::Sync, commands::get_diagnostics_info},
    {"refresh_access_token", Runs::Task, commands::refresh_access_token},
    {"revoke_refresh_token", Runs::Task, commands::revoke_refresh_token},
    {"refresh_audio_devices", Runs::Sync, commands::refresh_audio_devices},
    {"toggle_selected_device", Runs::Sync, commands::toggle_selected_device},
    {"get_login_system_profile", Runs::Sync, commands::get_login_system_profile},
    {"reconcile_active_recording_devices", Runs::RecordingTask, commands::reconcile_active_recording_devices},
});

// Runs one command; whatever it throws becomes its one answer.
shell::InvokeResult run_guarded(std::string_view name, const CommandFn& run, shell::App& app, shell::Invoke& invoke,
                                std::chrono::steady_clock::time_point received_at) {
  // The CommandInput is built inside the try, so an exception while making it is answered as well.
  try {
    CommandInput input(app, invoke, received_at);
    return run(input);
  } catch (const std::exception& e) {
    logs::error(kLogTarget, "Command {} failed: {}", name, e.what());
    // The page gets the same text the log does, including the exception's message after the
    // command name.
    return std::unexpected(shell::Json(fmt::format("Command {} failed: {}", name, e.what())));
  } catch (...) {
    logs::error(kLogTarget, "Command {} failed", name);
    return std::unexpected(shell::Json(fmt::format("Command {} failed", name)));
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
  // Taken once, before any arrival step or queueing, so a command sees when the call came rather
  // than when its task began.
  const auto received_at = std::chrono::steady_clock::now();
  if (entry->runs == Runs::Sync) {
    respond(run_guarded(entry->name, entry->run, app, invoke, received_at));
    return true;
  }
  // A copy, since the arrival step may replace it for this call only, leaving the table's entry
  // unchanged.
  CommandFn run = entry->run;
  if (entry->arrive) {
    // Captures run and entry by reference, which holds only because run_guarded finishes this step
    // before run is moved into the task below.
    const auto arrive = [&](CommandInput& in) -> shell::InvokeResult {
      if (CommandFn arrived = entry->arrive(in)) run = std::move(arrived);
      // This null is never sent; on success the task's answer is the one that goes back.
      return shell::Json(nullptr);
    };
    // The arrival lambda itself always succeeds, so only an exception from the step fails here. In
    // that case the call is answered with the error and no task is made.
    if (auto taken_in = run_guarded(entry->name, arrive, app, invoke, received_at); !taken_in) {
      respond(std::move(taken_in));
      return true;
    }
  }
  // A copy for a refusal; exactly one of the two answers.
  const shell::Responder respond_copy = entry->runs == Runs::RecordingTask ? respond : nullptr;
  // The task owns the invoke and the responder. It keeps entry as a pointer into the static table
  // and app by reference, so the app must outlive every task.
  auto task = [entry, run = std::move(run), &app, invoke = std::move(invoke), respond = std::move(respond),
               received_at]() mutable {
    respond(run_guarded(entry->name, run, app, invoke, received_at));
  };
  switch (entry->runs) {
    case Runs::WaitingTask: app.spawn_waiting_task(std::string(entry->name), std::move(task)); break;
    case Runs::RecordingTask: {
      // Once the exit has begun: the process would end in the middle of the command.
      auto refuse = [name = entry->name, respond = respond_copy] {
        const std::string refusal = fmt::format("Command {} refused: the program is closing", name);
        logs::info(kLogTarget, "{}", refusal);
        respond(std::unexpected(shell::Json(refusal)));
      };
      // The lane either queues the task or, when closed, calls refuse on this thread, so only one
      // of the two answers is ever sent.
      recording_lane(app).post(app, entry->name, std::move(task), refuse);
      break;
    }
    // Sync returned earlier, so this covers Runs::Task.
    default: asio::post(app.runtime(), std::move(task)); break;
  }
  return true;
}

}  // namespace orvel::app
