// Controlling a running recording: stop (with the hand-over to post-processing), pause, resume,
// status, and the watcher that stops a recording whose capture/mix thread failed.
#pragma once

#include "audio/recording/recording_state.h"
#include "audio/recording/recording_status.h"
#include "core/audio_error.h"
#include "core/channel.h"
#include "settings/settings_state.h"
#include "shell/app.h"

#include <expected>
#include <functional>
#include <string>
#include <variant>

namespace orvel::recording {

struct PostProcessingJob;

// Starts post-processing of a stopped recording; replaceable so the hand-over can be observed
// (an empty launcher puts back the thread that the application's PostProcessingRuns owns).
using PostProcessingLauncher = std::function<void(PostProcessingJob)>;
void set_post_processing_launcher(PostProcessingLauncher launcher);

std::expected<void, AudioError> stop_recording(shell::App& app, settings::SettingsState& app_state, RecordingState& rec_state,
                                               RecordingProcessingState& processing);
std::expected<StatusChange, AudioError> pause_recording(shell::App& app, RecordingState& rec_state);
std::expected<StatusChange, AudioError> resume_recording(shell::App& app, RecordingState& rec_state);
std::expected<RecordingStatusPayload, AudioError> status_recording(RecordingState& rec_state);

// Takes the recording out of the state, stops it and waits for its threads. While it stops, the
// stem stays marked in `processing` (when given), so the library never sees it as idle; the
// caller removes the mark unless post-processing takes it over.
std::expected<void, AudioError> stop_active_recording(shell::App& app, RecordingState& rec_state,
                                                      RecordingProcessingState* processing = nullptr);

// The watcher thread's body: on the first error message, stop, reset and tell the user.
void watch_recording_errors(shell::App& app, core::Receiver<std::monostate> errors);

}  // namespace orvel::recording
