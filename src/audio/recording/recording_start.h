// Starting a recording: sleep prevention, one stream per selected device, the stem WAV and its
// side file, the capture/mix thread, the stored ActiveRecording and its error watcher. Every
// failure undoes what was already started.
#pragma once

#include "audio/recording/active_recording.h"
#include "audio/recording/recording_state.h"
#include "core/audio_error.h"
#include "settings/settings_state.h"
#include "shell/app.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::recording {

inline constexpr std::string_view kControlLogTarget = "orvel_recorder_lib::audio::recording::control";

// The command: begin_recording, and on failure the clean-up of a stored record, the idle state
// and the folded error. The recording covers from `clicked_at`, when the command came in.
std::expected<void, AudioError> start_recording(shell::App& app, settings::SettingsState& app_state,
                                                RecordingState& rec_state,
                                                std::chrono::steady_clock::time_point clicked_at);

// Why a start failed, and whether it was refused before it touched anything (no devices, one
// already running), so that a running recording stays as it is.
struct StartFailure {
  AudioError error;
  bool before_start = false;
};
std::expected<void, StartFailure> begin_recording(shell::App& app, settings::SettingsState& app_state,
                                                  RecordingState& rec_state,
                                                  std::chrono::steady_clock::time_point clicked_at);

std::vector<AudioError> cleanup_failed_start(shell::App& app, const std::string& stem,
                                             std::vector<CaptureStreamHandle> streams,
                                             CaptureControlSender control,
                                             std::optional<CaptureThread> capture_thread);
std::vector<AudioError> cleanup_startup_streams(std::vector<CaptureStreamHandle> streams);
AudioError append_startup_cleanup_errors(AudioError error, const std::vector<AudioError>& cleanup);

// Seconds of the stem whose room the disk keeps past what is written; a disk that cannot give it
// fails a start and stops a recording, with what it holds written into the room.
inline constexpr unsigned kStemReserveSeconds = 8;

// Whether a recording uses the stem: a .wav, .opus or side file of that name exists. A start takes
// the first free one of "<name>", "<name> (2)", "<name> (3)", … up to kMaxStemNumber, so it never
// overwrites an earlier recording, its final file or its side file.
inline constexpr int kMaxStemNumber = 999;
bool stem_is_taken(const std::filesystem::path& folder, const std::string& stem);

}  // namespace orvel::recording
