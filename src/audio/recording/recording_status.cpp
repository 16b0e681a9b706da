/*
 * Turns a RecordingStatusPayload into the "recording-status" JSON object, sends it to the main
 * window, and resets the shared RecordingState to idle. reset_recording_state moves the active
 * recording out under the lock, lets the lock go, releases the recording and then emits the
 * default stopped payload through emit_recording_status.
 */
#include "audio/recording/recording_status.h"

#include "audio/recording/recording_state.h"
#include "shell/app.h"

#include <fmt/format.h>

#include <memory>

namespace orvel::recording {

namespace {

std::string_view status_text(RecordingStatus status) {
  switch (status) {
    case RecordingStatus::Recording: return "recording";
    case RecordingStatus::Paused: return "paused";
    case RecordingStatus::Stopped: break;
  }
  // Any value outside the three enumerators also reads as "stopped".
  return "stopped";
}

}  // namespace

nlohmann::ordered_json recording_status_json(const RecordingStatusPayload& payload) {
  nlohmann::ordered_json json;
  json["status"] = status_text(payload.status);
  json["elapsedMs"] = payload.elapsed_ms;
  // A missing stem is written as JSON null, not left out, so every object carries all three keys
  // in the order status, elapsedMs, filename.
  json["filename"] = payload.filename ? nlohmann::ordered_json(*payload.filename) : nlohmann::ordered_json(nullptr);
  return json;
}

std::string serialize_recording_status(const RecordingStatusPayload& payload) {
  // A stem is valid UTF-8 by construction; replace rather than throw if it ever is not.
  return recording_status_json(payload).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, AudioError> emit_recording_status(shell::App& app, const RecordingStatusPayload& payload) {
  if (!app.has_window("main")) return {};
  if (auto sent = app.emit_to("main", "recording-status", recording_status_json(payload)); !sent) {
    return std::unexpected(AudioError(AudioErrorKind::RecordingStopFailed,
                                      fmt::format("Failed to emit recording state change: {}", sent.error())));
  }
  return {};
}

std::expected<void, AudioError> reset_recording_state(shell::App& app, RecordingState& state) {
  // Declared before the locked block so the moved-out recording outlives the guard.
  std::shared_ptr<ActiveRecording> dropped;
  {
    auto guard = state.lock();
    // A failed lock on the poisonable mutex returns before anything is emitted, leaving the stored
    // recording in place.
    if (!guard) {
      return std::unexpected(AudioError(AudioErrorKind::RecordingStopFailed,
                                        fmt::format("Failed to lock recording state: {}", guard.error().to_string())));
    }
    dropped = std::move((*guard)->active);
  }
  // Released outside the lock: dropping a recording joins its sleep-prevention worker.
  dropped.reset();
  // The state is already idle here, so an emit failure still reports an error even though the
  // reset itself succeeded.
  return emit_recording_status(app, RecordingStatusPayload{});
}

}  // namespace orvel::recording
