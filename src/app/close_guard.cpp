#include "app/close_guard.h"

#include "app/recording_lane.h"
#include "audio/recording/active_recording.h"
#include "audio/recording/recording_state.h"
#include "logs/log.h"
#include "shell/error_notice.h"

namespace orvel::app {
namespace {
constexpr std::string_view kLogTarget = "orvel_recorder_lib";
}

void on_close_requested(shell::App& app, const shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  logs::info(kLogTarget, "Close requested");
  auto state = app.try_state<recording::RecordingState>();
  if (!state) return;
  auto guard = state->lock();
  if (!guard) {
    logs::error(kLogTarget, "Failed to lock app state when handling close request");
    return;
  }
  auto& active = (*guard)->active;
  // Read under the state's lock: a start stores its recording under it, taking the flag along.
  // With neither, a flag a start left behind is stale. Only a start clears it otherwise: a stop
  // running ahead of a waiting start must not take that start's refused close away.
  if (!active && !recording_lane(app).holds("start_recording")) {
    (*guard)->close_requested_while_starting = false;
    return;
  }
  bool& close_requested = active ? active->close_requested : (*guard)->close_requested_while_starting;
  if (close_requested) {
    logs::info(kLogTarget, "Second close attempt detected, allowing close (force quit)");
    return;
  }
  logs::info(kLogTarget, "Preventing close while recording is in progress (first attempt)");
  close_requested = true;
  if (event.prevent_close) *event.prevent_close = true;
  // The lock stays held until the notice has gone out; a failed emit is ignored.
  (void)shell::send_error_notice(app, kCloseRefusedNotice, "info");
}

void guard_main_window(shell::App& app) {
  if (!app.has_window("main")) return;
  app.on_window_event("main", [&app](const shell::WindowEvent& event) { on_close_requested(app, event); });
}

}  // namespace orvel::app
