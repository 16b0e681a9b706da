// The recording engine's records, managed by type through shell::App::state<T>(). Each lives
// behind its own poisonable mutex; no path holds both locks at once.
#pragma once

#include "core/mutex.h"

#include <memory>
#include <string>
#include <unordered_set>

namespace orvel::recording {

struct ActiveRecording;  // audio/recording/active_recording.h

struct RecordingStateData {
  std::shared_ptr<ActiveRecording> active;  // null = idle
  // A close of the main window refused while a start was in flight; the recording that start
  // stores takes it over as its own close_requested.
  bool close_requested_while_starting = false;
};

struct RecordingProcessingStateData {
  std::unordered_set<std::string> stems;  // stems whose post-processing is running
};

struct RecordingState : core::Mutex<RecordingStateData> {};
struct RecordingProcessingState : core::Mutex<RecordingProcessingStateData> {};

}  // namespace orvel::recording
