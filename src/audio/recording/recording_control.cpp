/*
 * Stops, pauses, resumes and reports the active recording, and starts post-processing after a
 * stop. stop_active_recording moves the ActiveRecording out of RecordingState, sends the stop
 * through its control channel, and stops the capture streams at the instant the stop was sent (the
 * current time if the send failed). It then joins the capture thread and reports the first error
 * by priority: thread, then send, then streams. stop_recording adds the state reset, the output
 * format setting and the launch. The stem stays in RecordingProcessingState from before the stop
 * until a failure or a skipped launch removes it. Pause and resume set accumulated and
 * running_since at the instant their control message returns, under the state lock.
 */
#include "audio/recording/recording_control.h"

#include "audio/recording/active_recording.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_start.h"
#include "audio/recording/recordings_folder.h"
#include "core/error_text.h"
#include "logs/log.h"
#include "settings/notification.h"
#include "settings/settings_store.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

namespace orvel::recording {
namespace {

constexpr std::string_view kPostProcessingLogTarget = "orvel_recorder_lib::audio::recording::post_processing";

// Stop, pause and resume errors all share the RecordingStopFailed kind.
AudioError stop_failed(std::string message) { return AudioError(AudioErrorKind::RecordingStopFailed, std::move(message)); }

// The run's thread belongs to the application, whose exit waits for it.
void spawn_owned_post_processing(PostProcessingJob job) {
  shell::App& app = *job.app;
  // The stem is copied because the job is moved into the thread. A spawn failure is only logged.
  std::string stem = job.stem;
  auto started = spawn_post_processing(std::move(job));
  if (!started) {
    logs::error(kControlLogTarget, "Failed to start post-processing: {}", started.error());
    return;
  }
  post_processing_runs(app).add(std::move(stem), std::move(*started));
}

std::mutex launcher_mutex;
// Replaceable through set_post_processing_launcher; every read and write holds launcher_mutex.
PostProcessingLauncher launcher = spawn_owned_post_processing;

void launch_post_processing(PostProcessingJob job) {
  PostProcessingLauncher launch;
  {
    std::lock_guard lock(launcher_mutex);
    // The launcher is copied under the lock and called outside it. A long launch therefore does
    // not block set_post_processing_launcher, and a replacement made meanwhile does not affect
    // this call.
    launch = launcher;
  }
  launch(std::move(job));
}

void unmark(RecordingProcessingState* processing, const std::string& stem) {
  // A null state is accepted because watch_recording_errors passes whatever try_state found. If
  // the lock fails, the mark stays.
  if (!processing) return;
  if (auto guard = processing->lock()) (*guard)->stems.erase(stem);
}

void notify(shell::App& app, const settings::NotificationPayload& payload, std::string_view failure_line) {
  auto state = app.try_state<settings::SettingsState>();
  if (!state) return;
  if (auto shown = settings::show_app_notification(app, *state, payload); !shown) {
    logs::warn(kControlLogTarget, "{}: {}", failure_line, shown.error());
  }
}

// Opus unless the setting is the boolean false.
OutputFormat output_format(shell::App& app, settings::SettingsState& app_state) {
  auto value = settings::get_setting_value(app, app_state, settings::SettingKey::OpusFormat);
  if (!value) {
    logs::warn(kPostProcessingLogTarget, "Failed to read OpusFormat setting while stopping recording, defaulting to Opus: {}",
               value.error());
    return OutputFormat::Opus;
  }
  const bool* flag = std::get_if<bool>(&*value);
  return flag && !*flag ? OutputFormat::Wav : OutputFormat::Opus;
}

}  // namespace

void set_post_processing_launcher(PostProcessingLauncher replacement) {
  std::lock_guard lock(launcher_mutex);
  // An empty replacement restores the default launcher.
  launcher = replacement ? std::move(replacement) : PostProcessingLauncher(spawn_owned_post_processing);
}

std::chrono::nanoseconds elapsed(const ActiveRecording& recording, std::chrono::steady_clock::time_point now) {
  // For example, 5 s accumulated and running since 2 s ago gives 7 s. When paused, or when `now`
  // is not after running_since, only the accumulated time counts.
  auto total = recording.accumulated;
  if (recording.running_since && now > *recording.running_since) total += now - *recording.running_since;
  return total;
}

std::uint64_t elapsed_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  // Zero or negative durations give 0. duration_cast truncates, so 1,999,999 ns gives 1 ms.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::expected<void, AudioError> stop_active_recording(shell::App& app, RecordingState& rec_state,
                                                      RecordingProcessingState* processing) {
  // Mark the stem busy before the record leaves the state.
  std::string stem;
  // The stem is read under one lock and the record is moved out under another. The mark is set in
  // between, so the stem is never unmarked while the record is still in flight.
  if (processing) {
    if (auto guard = rec_state.lock(); guard && (*guard)->active) stem = (*guard)->active->filename;
    if (!stem.empty()) {
      if (auto guard = processing->lock()) (*guard)->stems.insert(stem);
    }
  }
  std::shared_ptr<ActiveRecording> recording;
  {
    auto guard = rec_state.lock();
    if (!guard) {
      unmark(processing, stem);
      return std::unexpected(stop_failed(fmt::format("Failed to lock state: {}", guard.error().to_string())));
    }
    recording = std::move((*guard)->active);
  }
  if (!recording) {
    unmark(processing, stem);
    return std::unexpected(stop_failed("No recording in progress"));
  }
  // This also covers an empty stem, when processing is null or there was no active recording at
  // the first look; erasing "" then does nothing.
  if (recording->filename != stem) {
    // Another stop took the marked recording out first; this one belongs to the caller now.
    unmark(processing, stem);
    if (processing) {
      if (auto guard = processing->lock()) (*guard)->stems.insert(recording->filename);
    }
  }

  std::optional<AudioError> send_error;
  logs::debug(kControlLogTarget, "Sending stop signal to recording task");
  // The stem is as long as the recording ran until now, as silence where no device delivered.
  auto sent = recording->control.send_now([](auto at) { return CaptureControl::stop(at); });
  if (!sent) send_error = stop_failed(fmt::format("Failed to send stop recording signal: {}", sent.error().debug()));
  // A stop whose message is lost still ends the streams at the moment it was asked for.
  const auto stopped_at = sent.value_or(std::chrono::steady_clock::now());
  logs::debug(kControlLogTarget, "Stopping audio streams so recording task can drain cleanly");
  // Each stream first reads what its device captured before the stop and the server still holds.
  auto stream_errors = stop_capture_streams(app, std::move(recording->streams), StopSignal{stopped_at});

  std::optional<AudioError> thread_error;
  logs::debug(kControlLogTarget, "Waiting on recording task");
  // The join reports two levels: the outer error is the join itself failing, which is also shown
  // to the user, and the inner one is the capture task's own AudioError.
  if (recording->capture_thread) {
    auto joined = std::move(*recording->capture_thread).join();
    recording->capture_thread.reset();
    if (!joined) {
      thread_error = stop_failed(fmt::format("Failed to join recording thread: {}", joined.error().debug()));
      emit_recording_error(app, fmt::format("Recording error: {}", thread_error->message));
    } else if (!*joined) {
      thread_error = joined->error();
    }
  }
  recording.reset();  // drops the control sender, releases the sleep guard

  // Only one error is returned. For streams, the first error's message has the others joined into
  // it.
  if (thread_error) return std::unexpected(std::move(*thread_error));
  if (send_error) return std::unexpected(std::move(*send_error));
  if (!stream_errors.empty()) {
    AudioError first = stream_errors.front();
    std::vector<std::string> others;
    for (std::size_t i = 1; i < stream_errors.size(); ++i) others.push_back(stream_errors[i].message);
    first.message = core::join_messages(first.message, others, "Stopping other recording streams also failed");
    return std::unexpected(std::move(first));
  }
  return {};
}

std::expected<void, AudioError> stop_recording(shell::App& app, settings::SettingsState& app_state, RecordingState& rec_state,
                                               RecordingProcessingState& processing) {
  logs::info(kControlLogTarget, "Stopping recording");
  std::optional<std::string> stem;
  // The stem is read before the stop so its mark can be released whichever way the stop ends.
  if (auto guard = rec_state.lock(); guard && (*guard)->active) stem = (*guard)->active->filename;

  auto stopped = stop_active_recording(app, rec_state, &processing);
  // The reset runs even when the stop failed. Its own failure is returned first.
  auto reset = reset_recording_state(app, rec_state);
  auto release_mark = [&] {
    if (stem) unmark(&processing, *stem);
  };
  if (!reset) {
    release_mark();
    return std::unexpected(reset.error());
  }
  if (!stopped) {
    release_mark();
    notify(app, settings::recording_stop_failed_notification(), "Failed to show recording error notification");
    return std::unexpected(stopped.error());
  }
  if (stem) {
    const OutputFormat format = output_format(app, app_state);
    auto folder = recordings_folder();
    std::error_code missing;
    // Post-processing runs only when the folder resolves and the stem's WAV exists. An error from
    // exists counts as missing, and the mark is then released.
    if (folder && std::filesystem::exists(stem_wav_path(*folder, *stem), missing)) {
      // The stem is already in the processing set (marked before the stop); a poisoned set
      // means no post-processing.
      if (auto guard = processing.lock(); !guard) {
        // The guard is only a lock check and is dropped at once. If the lock fails, no launch
        // happens.
        return std::unexpected(
            stop_failed(fmt::format("Failed to lock recording processing state: {}", guard.error().to_string())));
      }
      // The mark is left in place for the launched run.
      launch_post_processing(PostProcessingJob{&app, *folder, *stem, stem_wav_path(*folder, *stem), format});
    } else {
      release_mark();
    }
  }
  logs::debug(kControlLogTarget, "Going to emit notification now as everything was fine");
  notify(app, settings::recording_stopped_notification(), "Failed to show recording stopped notification");
  return {};
}

std::expected<StatusChange, AudioError> pause_recording(shell::App& app, RecordingState& rec_state) {
  StatusChange change;
  {
    auto guard = rec_state.lock();
    if (!guard) return std::unexpected(stop_failed(fmt::format("Failed to lock recording state: {}", guard.error().to_string())));
    auto& active = (*guard)->active;
    if (!active) return std::unexpected(stop_failed("No recording in progress"));
    if (!active->running_since) return std::unexpected(stop_failed("Recording is not currently active"));
    // The stem leaves out the same time the elapsed count does.
    auto sent = active->control.send_now(CaptureControl::pause);
    if (!sent) {
      return std::unexpected(stop_failed(fmt::format("Failed to send pause recording signal: {}", sent.error().debug())));
    }
    // Example: 3 s accumulated and running since t0, with the pause sent at t0+4 s, gives 7 s
    // accumulated and clears running_since.
    change.at = *sent;
    active->accumulated = elapsed(*active, change.at);
    active->running_since.reset();
    change.elapsed = active->accumulated;
    change.status = {RecordingStatus::Paused, elapsed_ms(change.elapsed), active->filename};
  }
  // The status is emitted after the lock is released. An emit failure is returned even though the
  // pause has already taken effect.
  if (auto emitted = emit_recording_status(app, change.status); !emitted) return std::unexpected(emitted.error());
  return change;
}

std::expected<StatusChange, AudioError> resume_recording(shell::App& app, RecordingState& rec_state) {
  StatusChange change;
  {
    auto guard = rec_state.lock();
    if (!guard) return std::unexpected(stop_failed(fmt::format("Failed to lock recording state: {}", guard.error().to_string())));
    auto& active = (*guard)->active;
    if (!active) return std::unexpected(stop_failed("No recording in progress"));
    if (active->running_since) return std::unexpected(stop_failed("Recording is not currently paused"));
    auto sent = active->control.send_now(CaptureControl::resume);
    if (!sent) {
      return std::unexpected(stop_failed(fmt::format("Failed to send resume recording signal: {}", sent.error().debug())));
    }
    change.at = *sent;
    // The count resumes from accumulated alone; the paused stretch is never added.
    active->running_since = change.at;
    // At the resume instant, so the count goes on from exactly where the pause left it.
    change.elapsed = elapsed(*active, change.at);
    change.status = {RecordingStatus::Recording, elapsed_ms(change.elapsed), active->filename};
  }
  if (auto emitted = emit_recording_status(app, change.status); !emitted) return std::unexpected(emitted.error());
  return change;
}

std::expected<RecordingStatusPayload, AudioError> status_recording(RecordingState& rec_state) {
  auto guard = rec_state.lock();
  if (!guard) {
    return std::unexpected(AudioError(AudioErrorKind::RecordingStatusNotFound,
                                      fmt::format("Failed to lock state: {}", guard.error().to_string())));
  }
  const auto& active = (*guard)->active;
  // With no active recording, the default payload is returned rather than an error.
  if (!active) return RecordingStatusPayload{};
  return RecordingStatusPayload{active->running_since ? RecordingStatus::Recording : RecordingStatus::Paused,
                                elapsed_ms(elapsed(*active)), active->filename};
}

void watch_recording_errors(shell::App& app, core::Receiver<std::monostate> errors) {
  // Blocks until the capture/mix thread sends an error or closes the channel.
  if (!errors.recv()) return;  // closed: the capture/mix thread ended without an error
  logs::warn(kControlLogTarget, "Recording error detected, triggering automatic stop");
  auto rec_state = app.try_state<RecordingState>();
  if (!rec_state) return;
  auto processing = app.try_state<RecordingProcessingState>();
  std::optional<std::string> stem;
  // Read before stop_active_recording, which marks this stem; the unmark below releases it again.
  if (auto guard = rec_state->lock(); guard && (*guard)->active) stem = (*guard)->active->filename;
  if (auto stopped = stop_active_recording(app, *rec_state, processing.get()); !stopped) {
    logs::error(kControlLogTarget, "Failed to stop recording after error: {}", stopped.error().message);
  }
  // No post-processing: the stem and its temporary side file stay as they are.
  if (stem) unmark(processing.get(), *stem);
  // The reset and the error notification run even when the stop itself failed.
  if (auto reset = reset_recording_state(app, *rec_state); !reset) {
    logs::error(kControlLogTarget, "Failed to reset state after recording error: {}", reset.error().message);
  }
  notify(app, settings::recording_error_notification(), "Failed to show recording error notification");
}

}  // namespace orvel::recording
