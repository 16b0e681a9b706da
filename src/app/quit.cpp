#include "app/quit.h"

#include "app/recording_lane.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_state.h"
#include "core/thread.h"
#include "logs/log.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib-unix.h>

#include <atomic>
#include <csignal>

namespace orvel::app {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib";

// The exit happens once per process; the signal handler and the finishing thread share these.
std::atomic<bool> leaving{false};
std::atomic<bool> finished{false};
std::atomic<bool> cut_short{false};

gboolean on_quit_signal(gpointer data) {
  if (leaving.load()) {
    logs::warn(kLogTarget, "Quit signal received while finishing the recording; leaving without waiting");
    cut_short.store(true);
    return G_SOURCE_CONTINUE;
  }
  logs::info(kLogTarget, "Quit signal received");
  static_cast<shell::App*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

void stop_running_recording(shell::App& app) {
  auto state = app.try_state<recording::RecordingState>();
  if (!state) return;
  bool active = false;
  if (auto guard = state->lock()) active = (*guard)->active != nullptr;
  if (!active) return;
  logs::info(kLogTarget, "Stopping the recording before exit");
  if (auto stopped = recording::stop_active_recording(app, *state); !stopped)
    logs::error(kLogTarget, "Stopping the recording before exit failed: {}", stopped.error().debug());
}

}  // namespace

void quit_on_signals(shell::App& app) {
  for (const int signal : {SIGTERM, SIGINT}) g_unix_signal_add(signal, on_quit_signal, &app);
}

void finish_recording_before_exit(shell::App& app, std::chrono::milliseconds lane_bound) {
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

  auto& runs = recording::post_processing_runs(app);
  if (const auto stems = runs.running(); !stems.empty()) {
    logs::info(kLogTarget, "Waiting for the post-processing of '{}' before exit", fmt::join(stems, "', '"));
    runs.join_all();
    logs::info(kLogTarget, "Post-processing finished");
  }
}

void leave_after_loop(shell::App& app) {
  leaving.store(true);
  for (const auto& label : app.window_labels()) (void)app.close_window(label);
  auto finishing = core::spawn_thread_with(core::ThreadOptions{.name = "exit", .stack_size = std::nullopt}, [&app] {
    finish_recording_before_exit(app);
    finished.store(true);
    g_main_context_wakeup(nullptr);
  });
  if (!finishing) {
    logs::error(kLogTarget, "Failed to start the exit's thread, finishing on the window's thread: {}", finishing.error());
    finish_recording_before_exit(app);
    return;
  }
  // The windows go and quit signals are heard while the recording finishes.
  while (!finished.load() && !cut_short.load()) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace orvel::app
