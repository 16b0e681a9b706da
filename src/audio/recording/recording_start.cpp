#include "audio/recording/recording_start.h"

#include "audio/recording/recording_control.h"
#include "audio/recording/recording_file_name.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/recording_status.h"
#include "audio/recording/recordings_folder.h"
#include "audio/recording/stream_reconciliation.h"
#include "auth/credential_store.h"
#include "core/error_text.h"
#include "logs/log.h"
#include "settings/notification.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvel::recording {
namespace {

AudioError start_failed(std::string message) { return AudioError(AudioErrorKind::RecordingStartFailed, std::move(message)); }

std::vector<std::string> messages_of(const std::vector<AudioError>& errors) {
  std::vector<std::string> messages;
  for (const auto& e : errors) messages.push_back(e.message);
  return messages;
}

// The stored user, or none (absent, or a record that does not parse: logged, then offline).
std::expected<std::optional<RecordingUser>, AudioError> stored_user() {
  auto text = auth::read_secret(auth::kUserEntry);
  if (!text) return std::unexpected(start_failed(fmt::format("Failed to read stored auth user: {}", text.error())));
  if (!*text) return std::optional<RecordingUser>();
  auto user = auth::deserialize_user(**text);
  if (!user) {
    logs::warn(kControlLogTarget, "Failed to parse stored auth user: {}", user.error());
    return std::optional<RecordingUser>();
  }
  return std::optional<RecordingUser>(RecordingUser{user->name, user->email});
}

void remove_processing_mark(RecordingProcessingState* processing, const std::string& stem) {
  if (!processing) return;
  if (auto guard = processing->lock()) (*guard)->stems.erase(stem);
}

// Creates the stem WAV under the first free stem; the stem is marked busy for the library before
// the side file exists, so nothing mistakes a starting recording for an abandoned one. Only a
// name that another file holds moves the stem on to " (n)"; any other failure (a full disk, a
// read-only folder) is the start's, and leaves no file behind.
struct CreatedStem {
  std::string stem;
  WavWriter writer;
};
std::expected<CreatedStem, AudioError> create_stem_wav(const std::filesystem::path& folder, const std::string& base,
                                                        std::uint32_t sample_rate) {
  WavWriter::Options options;
  options.durable = true;
  // Room for a second of audio, so the samples reach the file at the twice-a-second header
  // refresh in one write rather than every few kilobytes; a crash loses no more for it.
  options.buffer_bytes = std::size_t{sample_rate} * 2 * sizeof(std::int16_t);
  // Room kept on the disk for what the mix holds back (kMixDelay) and the buffer, several times
  // over: a disk that another program fills still takes the recording up to its stop.
  options.reserve_bytes = std::uint64_t{kStemReserveSeconds} * sample_rate * 2 * sizeof(std::int16_t);
  for (int n = 1; n <= kMaxStemNumber; ++n) {
    std::string stem = n == 1 ? base : fmt::format("{} ({})", base, n);
    if (stem_is_taken(folder, stem)) continue;
    auto writer = WavWriter::create_new(stem_wav_path(folder, stem), WavFormat{2, sample_rate}, options);
    if (writer) return CreatedStem{std::move(stem), std::move(*writer)};
    if (writer.error().code == EEXIST) continue;  // taken meanwhile
    return std::unexpected(start_failed(fmt::format("Failed to create WAV writer: {}", writer.error().message)));
  }
  return std::unexpected(start_failed(
      fmt::format("Failed to create WAV writer: '{}' and the names up to '{} ({})' are all taken", base, base,
                  kMaxStemNumber)));
}

}  // namespace

bool stem_is_taken(const std::filesystem::path& folder, const std::string& stem) {
  // A file, or a link even when dangling, holds the name; a folder is no recording of anyone's,
  // and writing over it fails like any other unwritable path.
  auto holds_name = [](const std::filesystem::path& path) {
    std::error_code ignored;
    const auto type = std::filesystem::symlink_status(path, ignored).type();
    return type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none &&
           type != std::filesystem::file_type::directory;
  };
  return holds_name(stem_wav_path(folder, stem)) || holds_name(folder / (stem + ".opus")) ||
         holds_name(recording_metadata_path(folder, stem));
}

std::vector<AudioError> cleanup_startup_streams(std::vector<CaptureStreamHandle> streams) {
  std::vector<AudioError> errors;
  for (auto& stream : stop_stream_threads(std::move(streams), "Startup cleanup found stream stop receiver already dropped")) {
    if (!stream.result) {
      errors.emplace_back(AudioErrorKind::StreamStopFailed, stream.device_type,
                          fmt::format("Failed to join {} stream thread for {} during startup cleanup: {}",
                                      device_type_text(stream.device_type), stream.device_id, stream.result.error()));
    } else if (!*stream.result) {
      errors.push_back(std::move(stream.result->error()));
    }
  }
  return errors;
}

AudioError append_startup_cleanup_errors(AudioError error, const std::vector<AudioError>& cleanup) {
  const auto others = messages_of(cleanup);
  error.message = core::join_messages(error.message, others, "Startup cleanup also failed");
  return error;
}

std::vector<AudioError> cleanup_failed_start(shell::App&, const std::string& stem,
                                             std::vector<CaptureStreamHandle> streams,
                                             CaptureControlSender control,
                                             std::optional<CaptureThread> capture_thread) {
  std::vector<AudioError> errors;
  if (auto sent = control.send(CaptureControl::stop()); !sent) {
    errors.emplace_back(AudioErrorKind::RecordingStopFailed,
                        fmt::format("Failed to send stop signal during failed-start cleanup: {}", sent.error().debug()));
  }
  for (auto& e : cleanup_startup_streams(std::move(streams))) errors.push_back(std::move(e));
  if (capture_thread) {
    auto joined = std::move(*capture_thread).join();
    if (!joined) {
      errors.emplace_back(AudioErrorKind::RecordingStopFailed,
                          fmt::format("Recording task panicked during failed-start cleanup: {}", joined.error().debug()));
    } else if (!*joined) {
      errors.push_back(joined->error());
    }
  }
  auto folder = recordings_folder();
  if (!folder) {
    errors.push_back(start_failed("Failed to resolve app data directory while cleaning up a failed recording start"));
  } else {
    for (const auto& path : {stem_wav_path(*folder, stem), recording_metadata_path(*folder, stem)}) {
      std::error_code error;
      if (!std::filesystem::remove(path, error) && error && error != std::errc::no_such_file_or_directory) {
        errors.push_back(start_failed(fmt::format("Failed to clean up recording artifact '{}' after startup failure: {}",
                                                  path.string(), core::os_error_text(error))));
      }
    }
  }
  return errors;
}

std::expected<void, StartFailure> begin_recording(shell::App& app, settings::SettingsState& app_state,
                                                  RecordingState& rec_state, std::chrono::steady_clock::time_point clicked_at) {
  auto refused = [](AudioError e) { return std::unexpected(StartFailure{std::move(e), true}); };
  auto failed = [](AudioError e) { return std::unexpected(StartFailure{std::move(e), false}); };

  // Selection and the running recording.
  auto devices = snapshot_selected_devices(app_state);
  if (!devices) return refused(devices.error());
  if (devices->empty()) return refused(start_failed("No audio devices selected"));
  {
    auto guard = rec_state.lock();
    if (!guard) return refused(start_failed(fmt::format("Failed to lock recording state: {}", guard.error().to_string())));
    if ((*guard)->active) return refused(start_failed("Recording already in progress"));
  }

  // Every device starts connecting now, and sleep prevention (to keep the machine awake for the
  // whole recording) is asked for meanwhile: each millisecond until a stream runs on the server is
  // audio the recording cannot have. A failure stops the streams already running.
  std::optional<std::expected<SleepGuard, AudioError>> sleep_guard;
  auto opened = open_capture_streams(*devices, [&] { sleep_guard.emplace(start_sleep_prevention()); });
  auto [control, control_receiver] = capture_control_channel();
  std::optional<AudioError> open_error;
  std::vector<std::pair<AudioDevice, NewCaptureStream>> started;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (opened[i]) started.emplace_back((*devices)[i], std::move(*opened[i]));
    else if (!open_error) open_error = std::move(opened[i].error());
  }
  // Each stream's stop and thread, for the recording or for the clean-up of a failed start.
  std::vector<CaptureStreamHandle> handles;
  for (auto& [device, stream] : started)
    handles.push_back({device.id, std::move(stream.stop), std::move(stream.thread), device.type});
  if (!*sleep_guard || open_error) {
    AudioError error = !*sleep_guard ? std::move(sleep_guard->error()) : std::move(*open_error);
    return failed(append_startup_cleanup_errors(std::move(error), cleanup_startup_streams(std::move(handles))));
  }

  // The stem's rate: the highest device rate.
  std::uint32_t rate = started.front().second.sample_rate;
  for (const auto& entry : started) rate = std::max(rate, entry.second.sample_rate);

  // Resampling records for the capture/mix thread.
  std::vector<CaptureStream> streams;
  for (auto& [device, stream] : started) {
    auto resampling = create_input_resampler(device.id, device.type, std::move(stream.waker), std::move(stream.errors),
                                             std::move(stream.consumer), stream.sample_rate, stream.channels, rate);
    if (!resampling)
      return failed(append_startup_cleanup_errors(resampling.error(), cleanup_startup_streams(std::move(handles))));
    streams.push_back(std::move(*resampling));
  }

  // From here a failure stops the streams and, when that fails too, shows both to the user.
  auto stop_streams_and_fail = [&](AudioError error) {
    auto cleanup = cleanup_startup_streams(std::move(handles));
    auto folded = append_startup_cleanup_errors(std::move(error), cleanup);
    if (!cleanup.empty()) emit_recording_error(app, folded.message);
    return failed(std::move(folded));
  };

  auto folder = recordings_folder();
  if (!folder) return stop_streams_and_fail(start_failed(fmt::format("Failed to get app data directory: {}", folder.error())));
  const ClockReading clock = read_clock();
  auto user = stored_user();
  if (!user) return stop_streams_and_fail(user.error());
  const std::string base_stem = recording_file_stem(*user, clock);
  const std::string author = recording_author(*user);
  if (std::error_code error; !std::filesystem::create_directories(*folder, error) && error) {
    return stop_streams_and_fail(start_failed(fmt::format("Failed to create directory: {}", core::os_error_text(error))));
  }
  auto created = create_stem_wav(*folder, base_stem, rate);
  if (!created) return stop_streams_and_fail(created.error());
  const std::string stem = created->stem;

  auto processing = app.try_state<RecordingProcessingState>();
  if (processing) {
    if (auto guard = processing->lock()) (*guard)->stems.insert(stem);
  }
  RecordingMetadata metadata{1, author, clock.unix_ms, true};
  if (auto written = write_recording_metadata(*folder, stem, metadata); !written) {
    std::string message = written.error();
    std::error_code error;
    const auto wav = stem_wav_path(*folder, stem);
    if (!std::filesystem::remove(wav, error) && error && error != std::errc::no_such_file_or_directory) {
      message = fmt::format("{} Cleanup of temporary WAV also failed: {}", message, core::os_error_text(error));
    }
    remove_processing_mark(processing.get(), stem);
    return stop_streams_and_fail(start_failed(std::move(message)));
  }

  // The capture/mix thread. The recording runs from the click: each stream's audio takes its
  // place in the stem by the time it was captured, after silence for the time its device took to
  // start, so the stem is as long as the time the recording shows.
  const auto running_since = clicked_at;
  auto [error_sender, error_receiver] = core::channel<std::monostate>();
  DisconnectRecovery recovery = DisconnectRecovery::with_device_refresh();
  recovery.reconcile_streams = reconcile_managed_recording;
  CaptureThread capture_thread = core::spawn_thread(
      [&app, errors = std::move(error_sender), control_receiver = std::move(control_receiver),
       writer = std::move(created->writer), streams = std::move(streams), clock = StemClock{rate, running_since},
       recovery]() mutable {
        return capture_thread_main(app, std::move(errors), std::move(control_receiver), std::move(writer),
                                   std::move(streams), clock, std::move(recovery));
      });

  // Store the recording.
  auto record = std::make_shared<ActiveRecording>();
  record->control = control;
  record->sleep_guard.emplace(std::move(**sleep_guard));
  record->streams = std::move(handles);
  record->filename = stem;
  record->running_since = running_since;
  record->capture_thread.emplace(std::move(capture_thread));
  {
    auto guard = rec_state.lock();
    if (guard) {
      record->close_requested = std::exchange((*guard)->close_requested_while_starting, false);
      (*guard)->active = record;
    }
    if (!guard) {
      AudioError error = start_failed(fmt::format("Failed to lock recording state: {}", guard.error().to_string()));
      auto cleanup = cleanup_failed_start(app, stem, std::move(record->streams), std::move(record->control),
                                          std::move(record->capture_thread));
      remove_processing_mark(processing.get(), stem);
      auto folded = append_startup_cleanup_errors(std::move(error), cleanup);
      if (!cleanup.empty()) emit_recording_error(app, folded.message);
      return failed(std::move(folded));
    }
  }
  // Stored: the recording itself keeps it busy from here on.
  remove_processing_mark(processing.get(), stem);

  // The watcher.
  (void)core::spawn_thread([&app, receiver = std::move(error_receiver)]() mutable {
    watch_recording_errors(app, std::move(receiver));
  });

  // Tell the interface and the user.
  if (auto emitted = emit_recording_status(app, {RecordingStatus::Recording, 0, stem}); !emitted) {
    return failed(emitted.error());
  }
  if (auto shown = settings::show_app_notification(app, app_state, settings::recording_started_notification());
      !shown) {
    logs::warn(kControlLogTarget, "Failed to show recording started notification: {}", shown.error());
  }
  return {};
}

std::expected<void, AudioError> start_recording(shell::App& app, settings::SettingsState& app_state,
                                                RecordingState& rec_state, std::chrono::steady_clock::time_point clicked_at) {
  logs::info(kControlLogTarget, "Starting recording");
  auto begun = begin_recording(app, app_state, rec_state, clicked_at);
  if (begun) return {};
  AudioError error = std::move(begun.error().error);
  logs::warn(kControlLogTarget, "Failed to start recording: {}", error.message);
  if (begun.error().before_start) {
    auto guard = rec_state.lock();
    if (guard && (*guard)->active) return std::unexpected(std::move(error));
  }

  std::vector<AudioError> cleanup;
  std::shared_ptr<ActiveRecording> stored;
  if (auto guard = rec_state.lock()) {
    stored = std::move((*guard)->active);
    // A close refused during this start belonged to it; the next start begins afresh.
    (*guard)->close_requested_while_starting = false;
  } else {
    cleanup.emplace_back(AudioErrorKind::RecordingStartFailed,
                         fmt::format("Failed to lock recording state while cleaning up a failed recording start: {}",
                                     guard.error().to_string()));
  }
  if (stored) {
    cleanup = cleanup_failed_start(app, stored->filename, std::move(stored->streams), std::move(stored->control),
                                   std::move(stored->capture_thread));
    stored.reset();  // releases the sleep guard
  }
  if (auto reset = reset_recording_state(app, rec_state); !reset) return std::unexpected(reset.error());
  AudioError folded = append_startup_cleanup_errors(std::move(error), cleanup);
  if (!cleanup.empty()) emit_recording_error(app, folded.message);
  return std::unexpected(std::move(folded));
}

}  // namespace orvel::recording
