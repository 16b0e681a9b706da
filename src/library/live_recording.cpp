/*
 * Refuses a file whose stem names the recording now active in the app's recording state. A name
 * without a stem, or an app without that state, passes.
 */
#include "library/live_recording.h"

#include "audio/recording/active_recording.h"
#include "audio/recording/recording_state.h"
#include "library/recording_access.h"
#include "library/recording_name.h"
#include "shell/app.h"

#include <fmt/format.h>

namespace orvel::library {

std::expected<void, std::string> refuse_live_recording(shell::App& app, std::string_view filename) {
  const auto stem = recording_stem(filename);
  auto state = app.try_state<recording::RecordingState>();
  if (!stem || !state) return {};
  auto guard = state->lock();
  if (!guard) return std::unexpected(fmt::format("Failed to lock recording state: {}", guard.error().to_string()));
  // The match is by stem, so every file sharing the active recording's stem is refused.
  if ((*guard)->active && (*guard)->active->filename == *stem) return std::unexpected(std::string(kBusyText));
  return {};
}

}  // namespace orvel::library
