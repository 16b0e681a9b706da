#include "app/quit.h"

#include "audio/recording/recording_control.h"
#include "audio/recording/recording_state.h"
#include "logs/log.h"

#include <glib-unix.h>

#include <csignal>

namespace orvel::app {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib";

gboolean on_quit_signal(gpointer data) {
  logs::info(kLogTarget, "Quit signal received");
  static_cast<shell::App*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void quit_on_signals(shell::App& app) {
  for (const int signal : {SIGTERM, SIGINT}) g_unix_signal_add(signal, on_quit_signal, &app);
}

void stop_recording_on_exit(shell::App& app) {
  auto state = app.try_state<recording::RecordingState>();
  if (!state) return;
  bool active = false;
  if (auto guard = state->lock()) active = (*guard)->active != nullptr;
  if (!active) return;
  logs::info(kLogTarget, "Stopping the recording before exit");
  if (auto stopped = recording::stop_active_recording(app, *state); !stopped)
    logs::error(kLogTarget, "Stopping the recording before exit failed: {}", stopped.error().debug());
}

}  // namespace orvel::app
