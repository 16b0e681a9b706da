// The running recording, held in RecordingState while a recording is active.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvel::recording {

struct ActiveRecording {
  std::string filename;  // the stem: the WAV file's name without ".wav"
  std::chrono::nanoseconds accumulated{0};  // time of the periods that ended with a pause
  std::optional<std::chrono::steady_clock::time_point> running_since;  // absent while paused
  bool close_requested = false;  // set when the main window's first close was refused
};

}  // namespace orvel::recording
