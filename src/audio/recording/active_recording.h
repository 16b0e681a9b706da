// The running recording, held in RecordingState while a recording is active.
#pragma once

#include "audio/recording/capture_mix_thread.h"
#include "audio/recording/capture_stream.h"
#include "audio/recording/sleep_guard.h"
#include "core/channel.h"
#include "core/thread.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel::recording {

using CaptureThread = core::JoinHandle<std::expected<void, AudioError>>;

struct ActiveRecording {
  CaptureControlSender control;
  std::optional<SleepGuard> sleep_guard;  // released with the record
  std::vector<CaptureStreamHandle> streams;
  std::string filename;  // the stem: the WAV file's name without ".wav"
  std::chrono::nanoseconds accumulated{0};  // time of the periods that ended with a pause
  std::optional<std::chrono::steady_clock::time_point> running_since;  // absent while paused
  std::optional<CaptureThread> capture_thread;
  bool close_requested = false;  // set when the main window's first close was refused
};

// Recorded time: the ended periods plus the running one.
std::chrono::nanoseconds elapsed(const ActiveRecording& recording,
                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Whole milliseconds, saturating.
std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed);

}  // namespace orvel::recording
