// "recording-status": what the interface shows of the recording, and the idle reset.
#pragma once

#include "core/audio_error.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "audio/recording/recording_state.h"

namespace orvel::shell {
class App;
}

namespace orvel::recording {

enum class RecordingStatus : std::uint8_t { Stopped = 0, Recording = 1, Paused = 2 };

struct RecordingStatusPayload {
  RecordingStatus status = RecordingStatus::Stopped;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> filename;  // the stem; none when stopped

  bool operator==(const RecordingStatusPayload&) const = default;
};

nlohmann::ordered_json recording_status_json(const RecordingStatusPayload& payload);
// Compact: {"status":"stopped","elapsedMs":0,"filename":null}
std::string serialize_recording_status(const RecordingStatusPayload& payload);

// A pause or a resume: the status it announced, and exactly when it took effect, on the
// recording's count and on the machine's monotonic clock, so that where the stem leaves out the
// pause is known to the frame.
struct StatusChange {
  RecordingStatusPayload status;
  std::chrono::nanoseconds elapsed{};
  std::chrono::steady_clock::time_point at;
};

// Sent through the window "main" only while it exists; no window is no failure.
std::expected<void, AudioError> emit_recording_status(shell::App& app, const RecordingStatusPayload& payload);

// Drops the active recording (ending its sleep prevention), stores idle and announces "stopped".
std::expected<void, AudioError> reset_recording_state(shell::App& app, RecordingState& state);

}  // namespace orvel::recording
