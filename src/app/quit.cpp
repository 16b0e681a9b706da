#include "app/quit.h"

#include "app/recording_lane.h"
#include "audio/recording/active_recording.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/recording_status.h"
#include "core/thread.h"
#include "logs/log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib-unix.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orvel::app {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib";

// The signal handler and leave_after_loop share these; both run on the window's thread.
bool leaving = false;
bool cut_short = false;

// One exit's progress, shared with its thread.
struct ExitProgress {
  std::atomic<bool> settled{false};   // no recording command or recording left running
  std::atomic<bool> finished{false};  // post-processing done too
};

// The thread of an exit that a launch interrupted: it still waits for the post-processing it
// found, and the next exit waits for it in turn.
std::optional<core::JoinHandle<void>> interrupted_exit;

gboolean on_quit_signal(gpointer data) {
  if (leaving) {
    logs::warn(kLogTarget, "Quit signal received while finishing the recording; leaving without waiting");
    cut_short = true;
    g_main_context_wakeup(nullptr);
    return G_SOURCE_CONTINUE;
  }
  logs::info(kLogTarget, "Quit signal received");
  static_cast<shell::App*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

// The stem stays marked busy while it stops, so a window brought back meanwhile never lists it
// half written; it is left unprocessed, beside its temporary side file.
void stop_running_recording(shell::App& app) {
  auto state = app.try_state<recording::RecordingState>();
  if (!state) return;
  std::string stem;
  if (auto guard = state->lock(); guard && (*guard)->active) stem = (*guard)->active->filename;
  if (stem.empty()) return;
  logs::info(kLogTarget, "Stopping the recording before exit");
  auto processing = app.try_state<recording::RecordingProcessingState>();
  if (auto stopped = recording::stop_active_recording(app, *state, processing.get()); !stopped)
    logs::error(kLogTarget, "Stopping the recording before exit failed: {}", stopped.error().debug());
  if (processing) {
    if (auto guard = processing->lock()) (*guard)->stems.erase(stem);
  }
  // A window brought back shows the recorder idle.
  if (auto reset = recording::reset_recording_state(app, *state); !reset)
    logs::warn(kLogTarget, "Resetting the recording state before exit failed: {}", reset.error().debug());
}

// Once this returns, nothing records and no recording command runs.
void settle_recording_commands(shell::App& app, std::chrono::milliseconds lane_bound) {
  RecordingLane& lane = recording_lane(app);
  const auto in_flight = lane.held();
  if (!in_flight.empty())
    logs::info(kLogTarget, "Waiting for the recording commands in flight before exit: {}", fmt::join(in_flight, ", "));
  if (!lane.close_and_wait(lane_bound))
    logs::warn(kLogTarget, "Recording commands still running after {} s are left unfinished: {}",
               lane_bound.count() / 1000.0, fmt::join(lane.held(), ", "));
  // Once the lane has emptied, no start can store a recording after this; a start still running
  // past the bound keeps what it stores, with the header its writer refreshes as it goes.
  stop_running_recording(app);
}

void wait_for_post_processing(shell::App& app) {
  auto& runs = recording::post_processing_runs(app);
  if (const auto stems = runs.running(); !stems.empty()) {
    logs::info(kLogTarget, "Waiting for the post-processing of '{}' before exit", fmt::join(stems, "', '"));
    runs.join_all();
    logs::info(kLogTarget, "Post-processing finished");
  }
}

}  // namespace

void quit_on_signals(shell::App& app) {
  for (const int signal : {SIGTERM, SIGINT}) g_unix_signal_add(signal, on_quit_signal, &app);
}

void finish_recording_before_exit(shell::App& app, std::chrono::milliseconds lane_bound) {
  settle_recording_commands(app, lane_bound);
  wait_for_post_processing(app);
}

AfterLoop leave_after_loop(shell::App& app) {
  leaving = true;
  for (const auto& label : app.window_labels()) (void)app.close_window(label);
  // Gone before anything else is looked at: a `main` seen from here on was brought back.
  while (app.has_window("main") && !cut_short) g_main_context_iteration(nullptr, TRUE);

  auto progress = std::make_shared<ExitProgress>();
  auto earlier = std::make_shared<std::optional<core::JoinHandle<void>>>(std::exchange(interrupted_exit, std::nullopt));
  const auto join_earlier = [earlier] {
    if (*earlier) (void)std::move(**earlier).join();
  };
  auto finishing = core::spawn_thread_with(core::ThreadOptions{.name = "exit", .stack_size = std::nullopt},
                                           [&app, progress, join_earlier] {
                                             settle_recording_commands(app, kRecordingLaneBound);
                                             progress->settled.store(true);
                                             g_main_context_wakeup(nullptr);
                                             join_earlier();
                                             wait_for_post_processing(app);
                                             progress->finished.store(true);
                                             g_main_context_wakeup(nullptr);
                                           });
  if (!finishing) {
    logs::error(kLogTarget, "Failed to start the exit's thread, finishing on the window's thread: {}", finishing.error());
    finish_recording_before_exit(app);
    join_earlier();
    return AfterLoop::Leave;
  }
  // Quit signals and launches are heard while the recording finishes.
  for (;;) {
    if (cut_short) return AfterLoop::Leave;
    // Only once settled: the exit's own stop must not meet a recording started in the window.
    if (progress->settled.load() && app.has_window("main")) break;
    if (progress->finished.load()) {
      (void)std::move(*finishing).join();
      return AfterLoop::Leave;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  logs::info(kLogTarget, "A launch brought the window back; the program carries on");
  recording_lane(app).reopen();
  leaving = false;
  if (!progress->finished.load()) interrupted_exit = std::move(*finishing);
  else (void)std::move(*finishing).join();
  return AfterLoop::RunAgain;
}

}  // namespace orvel::app
