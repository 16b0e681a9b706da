// Keeps the machine awake while a recording runs. Each recording owns a worker thread that
// takes a logind "sleep:idle" block inhibitor on the system bus (the descriptor held until the
// worker is told to stop) and, best effort, the screen saver's inhibition on the session bus.
// Where there is no system bus or no logind the worker warns and the recording goes on; an
// error that logind answers fails the start.
#pragma once

#include <expected>
#include <optional>
#include <variant>

#include "core/audio_error.h"
#include "core/channel.h"
#include "core/thread.h"

namespace orvel::recording {

using SleepWorkerResult = std::expected<void, AudioError>;

// Released exactly once, when it is destroyed: stops the worker and waits for it to end.
struct SleepGuard {
  std::optional<core::Sender<std::monostate>> stop_sender;
  std::optional<core::JoinHandle<SleepWorkerResult>> worker;

  SleepGuard(core::Sender<std::monostate> stop, core::JoinHandle<SleepWorkerResult> handle);
  SleepGuard(SleepGuard&& other) noexcept;
  SleepGuard& operator=(SleepGuard&&) = delete;
  SleepGuard(const SleepGuard&) = delete;
  ~SleepGuard();
};

// Starts the worker and waits until it holds the inhibition; errors carry RecordingStartFailed.
std::expected<SleepGuard, AudioError> start_sleep_prevention();

// The worker thread's body.
SleepWorkerResult run_sleep_prevention_worker(core::Sender<SleepWorkerResult> ready,
                                              core::Receiver<std::monostate> stop);

void release_sleep_guard(SleepGuard& guard);

}  // namespace orvel::recording
