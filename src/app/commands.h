// The commands the dispatcher runs, grouped by the subsystem that does their work. Each reads
// its inputs through CommandInput in the order the page's contract fixes, and answers a JSON
// value or its error value.
#pragma once

#include "app/command_input.h"
#include "app/dispatcher.h"
#include "core/audio_error.h"

namespace orvel::app::commands {

// The answer of an audio command without a value: null, or its error value.
shell::InvokeResult audio_answer(const std::expected<void, AudioError>& result);

// Account
shell::InvokeResult login(CommandInput& in);
shell::InvokeResult cancel_login(CommandInput& in);
shell::InvokeResult focus_login_window(CommandInput& in);
shell::InvokeResult get_session(CommandInput& in);
shell::InvokeResult refresh_access_token(CommandInput& in);
shell::InvokeResult revoke_refresh_token(CommandInput& in);
shell::InvokeResult session_delete(CommandInput& in);

// Devices
shell::InvokeResult get_audio_devices(CommandInput& in);
shell::InvokeResult refresh_audio_devices(CommandInput& in);
shell::InvokeResult set_selected_device(CommandInput& in);
shell::InvokeResult toggle_selected_device(CommandInput& in);

// Recording
shell::InvokeResult start_recording(CommandInput& in);
shell::InvokeResult stop_recording(CommandInput& in);
shell::InvokeResult pause_recording(CommandInput& in);
shell::InvokeResult resume_recording(CommandInput& in);
shell::InvokeResult status_recording(CommandInput& in);
shell::InvokeResult reconcile_active_recording_devices(CommandInput& in);

// Recordings library
shell::InvokeResult get_recordings(CommandInput& in);
shell::InvokeResult rename_recording(CommandInput& in);
shell::InvokeResult delete_recordings(CommandInput& in);
shell::InvokeResult preview_recording(CommandInput& in);

// Settings, notifications, shortcut
shell::InvokeResult read_settings(CommandInput& in);
shell::InvokeResult update_setting(CommandInput& in);
shell::InvokeResult show_notification(CommandInput& in);
shell::InvokeResult enable_keys(CommandInput& in);
shell::InvokeResult disable_keys(CommandInput& in);

// Logs and diagnostics
shell::InvokeResult send_logs(CommandInput& in);
shell::InvokeResult export_logs(CommandInput& in);
shell::InvokeResult get_diagnostics_info(CommandInput& in);
shell::InvokeResult get_login_system_profile(CommandInput& in);

// Update check
shell::InvokeResult check_for_update(CommandInput& in);

// Uploads
shell::InvokeResult upload_recording(CommandInput& in);
// Registers the upload's cancel signal as the call arrives and answers the upload that uses it.
CommandFn register_upload(CommandInput& in);
shell::InvokeResult cancel_upload(CommandInput& in);

}  // namespace orvel::app::commands
