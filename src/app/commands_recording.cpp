#include "app/commands.h"

#include "app/state.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_start.h"
#include "audio/recording/stream_reconciliation.h"

namespace orvel::app::commands {
namespace {

shell::InvokeResult audio_answer(const std::expected<void, AudioError>& result) {
  if (!result) return std::unexpected(shell::Json(result.error().to_json()));
  return shell::Json(nullptr);
}

}  // namespace

shell::InvokeResult start_recording(CommandInput& in) {
  auto app_state = in.state<AppState>("appState");
  if (!app_state) return std::unexpected(app_state.error());
  auto rec_state = in.state<RecordingState>("recState");
  if (!rec_state) return std::unexpected(rec_state.error());
  return audio_answer(recording::start_recording(in.app(), **app_state, **rec_state));
}

shell::InvokeResult stop_recording(CommandInput& in) {
  auto app_state = in.state<AppState>("appState");
  if (!app_state) return std::unexpected(app_state.error());
  auto rec_state = in.state<RecordingState>("recState");
  if (!rec_state) return std::unexpected(rec_state.error());
  auto processing = in.state<RecordingProcessingState>("processingState");
  if (!processing) return std::unexpected(processing.error());
  return audio_answer(recording::stop_recording(in.app(), **app_state, **rec_state, **processing));
}

shell::InvokeResult pause_recording(CommandInput& in) {
  auto rec_state = in.state<RecordingState>("recState");
  if (!rec_state) return std::unexpected(rec_state.error());
  return audio_answer(recording::pause_recording(in.app(), **rec_state));
}

shell::InvokeResult resume_recording(CommandInput& in) {
  auto rec_state = in.state<RecordingState>("recState");
  if (!rec_state) return std::unexpected(rec_state.error());
  return audio_answer(recording::resume_recording(in.app(), **rec_state));
}

shell::InvokeResult status_recording(CommandInput& in) {
  auto rec_state = in.state<RecordingState>("recState");
  if (!rec_state) return std::unexpected(rec_state.error());
  auto status = recording::status_recording(**rec_state);
  if (!status) return std::unexpected(shell::Json(status.error().to_json()));
  return shell::Json(recording::recording_status_json(*status));
}

shell::InvokeResult reconcile_active_recording_devices(CommandInput& in) {
  auto app_state = in.state<AppState>("appState");
  if (!app_state) return std::unexpected(app_state.error());
  auto rec_state = in.state<RecordingState>("recState");
  if (!rec_state) return std::unexpected(rec_state.error());
  return audio_answer(recording::reconcile_recording_streams(in.app(), **app_state, **rec_state));
}

}  // namespace orvel::app::commands
