// Brings a running recording's device streams in line with the selection: new streams are
// started and handed to the capture/mix thread before removed ones are stopped, so a switch
// leaves no gap. Reconciliations run one at a time, so two can never attach the same device twice.
#pragma once

#include "audio/device_watcher.h"
#include "audio/recording/recording_state.h"
#include "core/audio_error.h"
#include "settings/settings_state.h"
#include "shell/app.h"

#include <expected>

namespace orvel::recording {

std::expected<void, AudioError> reconcile_recording_streams(shell::App& app, settings::SettingsState& app_state,
                                                            RecordingState& rec_state);

// The same on the application's managed states (success when they are not managed), and whether
// a recording runs: what the device watcher does to a recording after a refresh.
std::expected<void, AudioError> reconcile_managed_recording(shell::App& app);
audio::RecordingDeviceSync recording_device_sync();

}  // namespace orvel::recording
