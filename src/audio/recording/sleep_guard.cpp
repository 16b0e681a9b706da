/*
 * Keeps a logind sleep inhibitor held on a worker thread for as long as a SleepGuard lives.
 * start_sleep_prevention spawns the worker with a one-slot ready channel and a stop channel, then
 * blocks until the worker reports. On success the stop sender and join handle move into a guard;
 * on failure the worker is joined and its error is returned. The worker acquires the inhibitor,
 * reports, waits for a stop, and releases. release_sleep_guard, which the destructor runs, sends
 * the stop, joins, and logs any failure instead of returning it.
 */
#include "audio/recording/sleep_guard.h"

#include "logs/log.h"
#include "platform/logind_inhibitor.h"

namespace orvel::recording {
namespace {
namespace logs = orvel::logs;
constexpr std::string_view kLogTarget = "orvel_recorder_lib::power";

// A missing system bus or logind means sleep is not blocked, so it is a warning. The session bus
// and screen saver parts are best effort, so they are only logged at debug.
void log_gaps(const platform::InhibitorGaps& gaps) {
  if (gaps.no_system_bus)
    logs::warn(kLogTarget, "No system bus; the system may sleep while recording: {}", *gaps.no_system_bus);
  if (gaps.no_logind) logs::warn(kLogTarget, "No logind; the system may sleep while recording: {}", *gaps.no_logind);
  if (gaps.no_session_bus)
    logs::debug(kLogTarget, "No session bus for the screen saver inhibition: {}", *gaps.no_session_bus);
  if (gaps.no_screen_saver) logs::debug(kLogTarget, "Screen saver inhibition not available: {}", *gaps.no_screen_saver);
}
}  // namespace

SleepGuard::SleepGuard(core::Sender<std::monostate> stop, core::JoinHandle<SleepWorkerResult> handle)
    : stop_sender(std::move(stop)), worker(std::move(handle)) {}

// Moving out of an optional leaves it engaged with a moved-from value. The resets leave the source
// empty, so its destructor's release_sleep_guard skips both steps.
SleepGuard::SleepGuard(SleepGuard&& other) noexcept
    : stop_sender(std::move(other.stop_sender)), worker(std::move(other.worker)) {
  other.stop_sender.reset();
  other.worker.reset();
}

SleepGuard::~SleepGuard() { release_sleep_guard(*this); }

SleepWorkerResult run_sleep_prevention_worker(core::Sender<SleepWorkerResult> ready,
                                              core::Receiver<std::monostate> stop) {
  // The inhibitor lives in this worker's stack frame and is held from acquire until the release
  // below.
  platform::LogindInhibitor inhibition;
  auto held = inhibition.acquire();
  if (!held) {
    logs::error(kLogTarget, "logind refused the sleep inhibitor: {}", held.error());
    AudioError error(AudioErrorKind::RecordingStartFailed,
                     "Failed to prevent system sleep or display timeout while recording");
    (void)ready.send(std::unexpected(error));
    return std::unexpected(std::move(error));
  }
  log_gaps(*held);
  (void)ready.send(SleepWorkerResult{});
  (void)stop.recv();  // a message, or the guard's sender dropped
  // A failed release is returned as the thread's result; release_sleep_guard logs it when it
  // joins.
  if (auto released = inhibition.release(); !released) {
    logs::debug(kLogTarget, "Releasing the sleep inhibitor failed: {}", released.error());
    return std::unexpected(
        AudioError(AudioErrorKind::RecordingStopFailed, "Failed to restore system sleep behavior after recording"));
  }
  return {};
}

std::expected<SleepGuard, AudioError> start_sleep_prevention() {
  // The ready channel has capacity one, for the worker's single report.
  auto [ready_sender, ready_receiver] = core::bounded<SleepWorkerResult>(1);
  auto [stop_sender, stop_receiver] = core::channel<std::monostate>();
  auto worker = core::spawn_thread(
      [ready = std::move(ready_sender), stop = std::move(stop_receiver)]() mutable {
        return run_sleep_prevention_worker(std::move(ready), std::move(stop));
      });
  // This blocks until the worker reports. An error from recv itself, such as the worker ending
  // without sending, takes the last branch.
  auto reported = ready_receiver.recv();
  if (reported && *reported) return SleepGuard(std::move(stop_sender), std::move(worker));
  (void)std::move(worker).join();
  if (reported) return std::unexpected(reported->error());
  return std::unexpected(AudioError(AudioErrorKind::RecordingStartFailed,
                                    "Failed to start sleep-prevention worker: " + reported.error().to_string()));
}

// Each member is moved out and reset before use, so a second call finds both empty and does
// nothing.
void release_sleep_guard(SleepGuard& guard) {
  if (guard.stop_sender) {
    core::Sender<std::monostate> sender = std::move(*guard.stop_sender);
    guard.stop_sender.reset();
    // A failed send means the receiver is gone because the worker has already returned. The join
    // below still collects its result.
    if (auto sent = sender.send(std::monostate{}); !sent)
      logs::warn(kLogTarget, "Windows sleep-prevention worker already stopped before cleanup: {}",
                 sent.error().to_string());
  }
  if (guard.worker) {
    core::JoinHandle<SleepWorkerResult> worker = std::move(*guard.worker);
    guard.worker.reset();
    auto joined = std::move(worker).join();
    // A join error means the worker panicked. A value that holds an error is a failed release of
    // the inhibitor.
    if (!joined)
      logs::error(kLogTarget, "Windows sleep-prevention worker panicked during cleanup: {}", joined.error().debug());
    else if (!*joined)
      logs::error(kLogTarget, "Failed to restore Windows sleep behavior after recording: {}", joined->error().message);
  }
}

}  // namespace orvel::recording
