/*
 * Page-facing recording commands. Each one borrows the managed states it needs through
 * CommandInput::with_states, under the names given, and passes them to the recording module. It
 * then turns the module's result into the shell's answer. A failure becomes a rejection carrying
 * the AudioError's JSON, and success answers null. The exception is the status query, which
 * answers with the status JSON. Pause and resume discard the StatusChange they receive.
 */
#include "app/commands.h"

#include "audio/recording/recording_control.h"
#include "audio/recording/recording_start.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/stream_reconciliation.h"
#include "settings/settings_state.h"

namespace orvel::app::commands {

using recording::RecordingProcessingState;
using recording::RecordingState;
using settings::SettingsState;

// Shared converter: a failed result is rejected with the error's own JSON form, and a success
// carries no value, so it answers JSON null.
shell::InvokeResult audio_answer(const std::expected<void, AudioError>& result) {
  if (!result) return std::unexpected(shell::Json(result.error().to_json()));
  return shell::Json(nullptr);
}

shell::InvokeResult start_recording(CommandInput& in) {
  // The names pair up, in order, with the lambda's parameters, and the time the call was received
  // is handed on to the start.
  return in.with_states<SettingsState, RecordingState>({"appState", "recState"}, [&](auto& app_state, auto& rec_state) {
    return audio_answer(recording::start_recording(in.app(), app_state, rec_state, in.received_at()));
  });
}

shell::InvokeResult stop_recording(CommandInput& in) {
  // Stop also takes the processing state, which start does not.
  return in.with_states<SettingsState, RecordingState, RecordingProcessingState>(
      {"appState", "recState", "processingState"}, [&](auto& app_state, auto& rec_state, auto& processing) {
        return audio_answer(recording::stop_recording(in.app(), app_state, rec_state, processing));
      });
}

namespace {

// The page learns the new status from its event: a pause and a resume answer null.
shell::InvokeResult change_answer(const std::expected<recording::StatusChange, AudioError>& result) {
  // The error is rewrapped as an expected<void> so that it goes through audio_answer and gets the
  // same JSON rejection as the other commands.
  if (!result) return audio_answer(std::unexpected(result.error()));
  return audio_answer({});
}

}  // namespace

shell::InvokeResult pause_recording(CommandInput& in) {
  return in.with_states<RecordingState>({"recState"}, [&](auto& rec_state) {
    return change_answer(recording::pause_recording(in.app(), rec_state));
  });
}

shell::InvokeResult resume_recording(CommandInput& in) {
  return in.with_states<RecordingState>({"recState"}, [&](auto& rec_state) {
    return change_answer(recording::resume_recording(in.app(), rec_state));
  });
}

shell::InvokeResult status_recording(CommandInput& in) {
  // No app handle is captured here, because the status is read from the recording state alone.
  return in.with_states<RecordingState>({"recState"}, [](auto& rec_state) -> shell::InvokeResult {
    auto status = recording::status_recording(rec_state);
    if (!status) return std::unexpected(shell::Json(status.error().to_json()));
    return shell::Json(recording::recording_status_json(*status));
  });
}

// Takes the same two states as a start, and like the other audio calls answers null or the error's
// JSON.
shell::InvokeResult reconcile_active_recording_devices(CommandInput& in) {
  return in.with_states<SettingsState, RecordingState>({"appState", "recState"}, [&](auto& app_state, auto& rec_state) {
    return audio_answer(recording::reconcile_recording_streams(in.app(), app_state, rec_state));
  });
}

}  // namespace orvel::app::commands
