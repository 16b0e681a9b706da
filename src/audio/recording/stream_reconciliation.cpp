#include "audio/recording/stream_reconciliation.h"

#include "audio/recording/active_recording.h"
#include "core/error_text.h"
#include "logs/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace orvel::recording {
namespace {

namespace logs = orvel::logs;
using StreamKey = std::pair<std::string, DeviceType>;

constexpr std::string_view kTarget = "orvel_recorder_lib::audio::recording::control";

constexpr std::string_view kNewStreamsNote = "Cleanup of newly created streams also failed";

AudioError joined(AudioError primary, const std::vector<AudioError>& others, std::string_view note) {
  std::vector<std::string> messages;
  for (const auto& e : others) messages.push_back(e.message);
  primary.message = core::join_messages(primary.message, messages, note);
  return primary;
}

AudioError stop_failed(std::string message) { return AudioError(AudioErrorKind::RecordingStopFailed, std::move(message)); }

// Overlapping reconciliations (the command and the capture/mix thread after a disconnect) would
// each start a stream for the same newly selected device and mix it in twice.
std::mutex reconciliation_mutex;

}  // namespace

std::expected<void, AudioError> reconcile_recording_streams(shell::App& app, settings::SettingsState& app_state,
                                                            RecordingState& rec_state) {
  std::lock_guard serial(reconciliation_mutex);

  // The selection and the running keys. A stream whose audio thread has ended (its device went
  // away) does not count as running: while its device stays selected, a new stream is tried in its
  // place, so a device that comes back under the same id is recorded again.
  auto selected = snapshot_selected_devices(app_state);
  if (!selected) return std::unexpected(selected.error());
  std::set<StreamKey> running, ended;
  {
    auto guard = rec_state.lock();
    if (!guard) return std::unexpected(stop_failed(fmt::format("Failed to lock recording state: {}", guard.error().to_string())));
    if (!(*guard)->active) return {};
    for (const auto& handle : (*guard)->active->streams) {
      (handle.thread.is_finished() ? ended : running).emplace(handle.device_id, handle.device_type);
    }
  }

  // Compare.
  std::vector<AudioDevice> to_add, to_restart;
  std::set<StreamKey> wanted;
  for (const auto& device : *selected) {
    StreamKey key{device.id, device.type};
    wanted.insert(key);
    if (running.contains(key)) continue;
    (ended.contains(key) ? to_restart : to_add).push_back(device);
  }
  std::set<StreamKey> to_remove;
  for (const auto* keys : {&running, &ended}) {
    for (const auto& key : *keys) {
      if (!wanted.contains(key)) to_remove.insert(key);
    }
  }
  if (to_add.empty() && to_remove.empty() && to_restart.empty()) return {};

  // Create the new streams outside any lock, all connecting at once.
  std::vector<AudioDevice> opening = to_add;
  opening.insert(opening.end(), to_restart.begin(), to_restart.end());
  auto opened = open_capture_streams(opening);
  std::optional<AudioError> add_error;
  // A device that is still away is no error: its ended stream stays, and the next call tries again.
  std::set<StreamKey> restarted;
  std::vector<std::pair<AudioDevice, NewCaptureStream>> started;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    const AudioDevice& device = opening[i];
    const bool restart = i >= to_add.size();
    if (!opened[i]) {
      if (!restart) {
        if (!add_error) add_error = std::move(opened[i].error());
      } else {
        logs::debug(kTarget, {{"device_id", device.id}, {"err", opened[i].error().debug()}},
                    "Device of an ended recording stream is not back yet");
      }
      continue;
    }
    if (restart) {
      logs::info(kTarget, {{"device_id", device.id}, {"device_type", device_type_debug(device.type)}},
                 "Restarted recording stream of a device that came back");
      restarted.emplace(device.id, device.type);
    }
    started.emplace_back(device, std::move(*opened[i]));
  }
  // A device switched for another stops only once the new one delivers, so the switch leaves no
  // gap; the new ones are waited for together. Nothing is waited for when nothing running goes.
  const bool removes_running = std::any_of(to_remove.begin(), to_remove.end(),
                                           [&](const StreamKey& key) { return running.contains(key); });
  if (!add_error && removes_running) {
    for (const auto& entry : started) wait_until_flowing(entry.second);
  }
  std::vector<std::pair<CaptureStreamHandle, StreamAttachment>> created;
  for (auto& [device, stream] : started) {
    CaptureStreamHandle handle{device.id, std::move(stream.stop), std::move(stream.thread), device.type};
    StreamAttachment attachment{std::move(stream.waker), std::move(stream.errors), device.id,
                                std::move(stream.consumer), stream.sample_rate, stream.channels, device.type};
    created.emplace_back(std::move(handle), std::move(attachment));
  }
  if (add_error) {
    return std::unexpected(joined(std::move(*add_error), discard_new_streams(app, std::move(created)), kNewStreamsNote));
  }

  // Attach and update the stream list together.
  std::vector<CaptureStreamHandle> removed;
  {
    auto guard = rec_state.lock();
    if (!guard) {
      // The new streams end by themselves at their next chunk, when their waker channel is gone.
      return std::unexpected(stop_failed(fmt::format("Failed to lock recording state: {}", guard.error().to_string())));
    }
    auto& active = (*guard)->active;
    if (!active) {
      auto errors = discard_new_streams(app, std::move(created));
      if (errors.empty()) return {};
      return std::unexpected(
          joined(stop_failed("Recording stopped before newly created streams could be attached."), errors, kNewStreamsNote));
    }
    std::vector<CaptureStreamHandle> new_handles;
    if (!created.empty()) {
      std::vector<StreamAttachment> attachments;
      for (auto& [handle, attachment] : created) {
        new_handles.push_back(std::move(handle));
        attachments.push_back(std::move(attachment));
      }
      if (auto sent = active->control.send(CaptureControl::attach(std::move(attachments))); !sent) {
        auto errors = stop_capture_streams(app, std::move(new_handles));
        return std::unexpected(joined(
            stop_failed(fmt::format("Failed to send stream reconciliation update: {}", sent.error().debug())), errors,
            kNewStreamsNote));
      }
    }
    std::vector<CaptureStreamHandle> kept;
    for (auto& handle : active->streams) {
      const StreamKey key{handle.device_id, handle.device_type};
      if (to_remove.contains(key) || restarted.contains(key)) removed.push_back(std::move(handle));
      else kept.push_back(std::move(handle));
    }
    for (auto& handle : new_handles) kept.push_back(std::move(handle));
    active->streams = std::move(kept);
  }

  // Stop the removed streams outside any lock. Each reads on to this moment: a stream switched for
  // another then reaches past the replacement's first audio (a busy machine can leave hundreds of
  // milliseconds of it unread at the server), so the switch leaves no gap.
  auto errors = stop_capture_streams(app, std::move(removed), StopSignal{std::chrono::steady_clock::now()});
  if (errors.empty()) return {};
  AudioError first = errors.front();
  errors.erase(errors.begin());
  return std::unexpected(joined(std::move(first), errors, "Stopping other removed recording streams also failed"));
}

std::expected<void, AudioError> reconcile_managed_recording(shell::App& app) {
  auto app_state = app.try_state<settings::SettingsState>();
  auto rec_state = app.try_state<RecordingState>();
  if (!app_state || !rec_state) return {};
  return reconcile_recording_streams(app, *app_state, *rec_state);
}

audio::RecordingDeviceSync recording_device_sync() {
  return {[](shell::App& app) {
            auto rec_state = app.try_state<RecordingState>();
            if (!rec_state) return false;
            auto guard = rec_state->lock();
            return guard && (*guard)->active != nullptr;
          },
          reconcile_managed_recording};
}

}  // namespace orvel::recording
