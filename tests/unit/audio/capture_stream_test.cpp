/*
 * Unit tests for the recording helpers that map lock errors, snapshot the selected devices, stop
 * capture streams and create them. Fake streams are threads that block on a oneshot stop signal
 * and then return a scripted StreamResult. A HeadlessApp records emitted events so the tests can
 * check for "send-error" notices, and LogCapture collects log records. StreamsWaitingTogether
 * makes threads that succeed only if every stop signal arrives before any thread is joined, so
 * each stop path must signal all streams first.
 */
#include "audio/recording/active_recording.h"
#include "audio/recording/capture_stream.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recording_start.h"
#include "core/panic.h"
#include "log_capture.h"
#include "shell/headless_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <stdexcept>

namespace orvel::recording {
namespace {

// Builds an AudioError from a kind and a message only, with no device type, to keep the expected
// values short.
AudioError error(AudioErrorKind kind, std::string message) { return AudioError(kind, std::move(message)); }

TEST(SharedServices, lock_errors_and_the_selected_snapshot) {
  // A poisoned recording-state lock maps to RecordingStopFailed with a fixed message.
  EXPECT_EQ(recording_state_lock_error(core::PoisonError{}),
            error(AudioErrorKind::RecordingStopFailed,
                  "Failed to lock recording state: poisoned lock: another task failed inside"));

  settings::SettingsState state;
  // With no devices in the settings, the snapshot succeeds and is empty.
  EXPECT_EQ(snapshot_selected_devices(state)->size(), 0u);
  const AudioDevice mic{"Mic", "mic", DeviceType::Input, true, true};
  const AudioDevice other{"Other", "other", DeviceType::Input, false, false};
  const AudioDevice speakers{"Speakers", "speakers", DeviceType::Output, true, true};
  (*state.lock())->audio_devices = {mic, other, speakers};
  // Of the three devices, only the two built with both flags true are returned, in their stored
  // order.
  EXPECT_EQ(*snapshot_selected_devices(state), (std::vector<AudioDevice>{mic, speakers}));

  // Throwing while the guard is held leaves the settings lock poisoned, so the next snapshot fails
  // with RecordingStartFailed instead of returning devices.
  try {
    auto guard = state.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(snapshot_selected_devices(state).error(),
            error(AudioErrorKind::RecordingStartFailed,
                  "Failed to lock app state: poisoned lock: another task failed inside"));
}

// A stream whose thread waits for its stop signal and then ends as told.
CaptureStreamHandle fake_stream(std::string id, std::function<StreamResult()> ending) {
  // The sender goes into the handle, so stopping the handle is what wakes the thread; the receiver
  // moves into the thread.
  auto [stop, stop_receiver] = core::oneshot<StopSignal>();
  auto thread = core::spawn_thread([receiver = std::move(stop_receiver), ending = std::move(ending)] {
    (void)receiver.recv();
    return ending();
  });
  return CaptureStreamHandle{std::move(id), std::move(stop), std::move(thread), DeviceType::Input};
}

// The table drives one stop per case: want_error empty means the stop must succeed, and
// want_notice is the message of the single "send-error" event expected.
TEST(StopCaptureStream, outcomes_by_how_the_thread_ended) {
  struct Case {
    const char* name;
    std::function<StreamResult()> ending;
    std::optional<AudioError> want_error;
    std::optional<std::string> want_notice;
  };
  // Unlike the helper's errors, this one carries the device type, and the returned error must keep
  // it.
  const AudioError full(AudioErrorKind::StreamProcessingFailure, DeviceType::Input,
                        "Failed to push input samples to ring buffer: x");
  const std::vector<Case> cases = {
      {"clean end", [] { return StreamResult{}; }, std::nullopt, std::nullopt},
      {"an unplugged device is expected",
       [] {
         // A disconnect is swallowed: no error is returned and no notice is sent, only one Info
         // log naming the device.
         return StreamResult(std::unexpected(AudioError(AudioErrorKind::DeviceDisconnected, DeviceType::Input,
                                                        "Failed to read from input device, was the device unplugged?")));
       },
       std::nullopt, std::nullopt},
      // The capture/mix thread got the same error from the stream and has shown it.
      {"a stream error is returned, not shown again", [full] { return StreamResult(std::unexpected(full)); }, full,
       std::nullopt},
      {"a panicked thread",
       []() -> StreamResult { core::panic("boom"); },
       error(AudioErrorKind::RecordingStopFailed, "Failed to join stream thread for dev: Any { .. }"),
       "Failed to join stream thread for dev: Any { .. }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh log capture and app per case, so log and event counts never carry over from an earlier
    // case.
    test::LogCapture logs;
    shell::HeadlessApp app;
    auto stopped = stop_capture_stream(app, fake_stream("dev", c.ending));
    auto ignored = logs.with_message("Ignoring expected disconnect while stopping recording stream");
    // The disconnect case is picked out by its name, so renaming it changes what this check
    // expects.
    const bool disconnected = std::string_view(c.name) == "an unplugged device is expected";
    ASSERT_EQ(ignored.size(), disconnected ? 1u : 0u);
    if (disconnected) {
      EXPECT_EQ(ignored[0].level, logs::Level::Info);
      EXPECT_EQ(ignored[0].target, "orvel_recorder_lib::audio::recording::control");
      EXPECT_EQ(test::LogCapture::field(ignored[0], "e.code"), "DeviceDisconnected(Input)");
      EXPECT_EQ(test::LogCapture::field(ignored[0], "device_id"), "dev");
    }
    if (c.want_error) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), *c.want_error);
    } else {
      EXPECT_TRUE(stopped);
    }
    auto notices = app.events_named("send-error");
    ASSERT_EQ(notices.size(), c.want_notice ? 1u : 0u);
    if (c.want_notice) {
      EXPECT_EQ(notices[0].payload["message"], *c.want_notice);
      EXPECT_EQ(notices[0].payload["level"], "error");
    }
  }
}

TEST(StopCaptureStream, every_stream_is_stopped_and_failures_keep_their_order) {
  shell::HeadlessApp app;
  // An empty batch produces no failures.
  EXPECT_TRUE(stop_capture_streams(app, {}).empty());
  std::vector<CaptureStreamHandle> handles;
  handles.push_back(fake_stream("a", [] { return StreamResult(std::unexpected(error(AudioErrorKind::StreamStopFailed, "a"))); }));
  handles.push_back(fake_stream("b", [] { return StreamResult{}; }));
  handles.push_back(fake_stream("c", [] { return StreamResult(std::unexpected(error(AudioErrorKind::StreamStopFailed, "c"))); }));
  // "b" ends cleanly and is left out; the failures of "a" and "c" come back in the order the
  // handles were given.
  auto failures = stop_capture_streams(app, std::move(handles));
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].message, "a");
  EXPECT_EQ(failures[1].message, "c");
}

TEST(StopCaptureStream, an_ended_thread_is_still_joined) {
  shell::HeadlessApp app;
  auto [stop, stop_receiver] = core::oneshot<StopSignal>();
  auto thread = core::spawn_thread([receiver = std::move(stop_receiver)]() mutable {
    { auto gone = std::move(receiver); }
    return StreamResult{};
  });
  while (!thread.is_finished()) std::this_thread::yield();
  EXPECT_TRUE(stop_capture_stream(app, {"dev", std::move(stop), std::move(thread), DeviceType::Output}));
}

TEST(DiscardNewStreams, releases_the_consumer_side_before_stopping_each_stream) {
  shell::HeadlessApp app;
  std::vector<std::pair<CaptureStreamHandle, StreamAttachment>> streams;
  auto consumer_gone_at_stop = std::make_shared<std::atomic<int>>(0);
  for (const char* id : {"a", "b"}) {
    auto [waker_sender, waker] = core::channel<Wake>();
    auto [ring_producer, consumer] = core::spsc_ring<SampleChunk>(4);
    // Like the audio thread's last flush: one wake-up after the stop, which finds nobody.
    auto handle = fake_stream(id, [sender = std::move(waker_sender), consumer_gone_at_stop] {
      // send fails only once the waker receiver is gone, so a count of 2 shows that both
      // attachments were dropped before their streams got the stop.
      if (!sender.send(Wake{})) ++*consumer_gone_at_stop;
      return StreamResult{};
    });
    auto [error_sender, errors] = core::channel<AudioError>();
    streams.emplace_back(std::move(handle), StreamAttachment{std::move(waker), std::move(errors), id,
                                                             std::move(consumer), 48000, 1, DeviceType::Input});
  }
  EXPECT_TRUE(discard_new_streams(app, std::move(streams)).empty());
  EXPECT_EQ(*consumer_gone_at_stop, 2);
  // A clean discard sends no notices.
  EXPECT_TRUE(app.events_named("send-error").empty());
}

// Streams whose devices deliver nothing more: each reads on after its stop until every one of them
// has its stop, as if waiting out the same kStopWait. Stopped one after another, the first would
// hold the stop until its deadline and fail.
class StreamsWaitingTogether {
 public:
  std::vector<CaptureStreamHandle> handles(std::size_t count) {
    // Set before any thread starts, so every waiting thread compares against the same count.
    expected_ = count;
    std::vector<CaptureStreamHandle> made;
    for (std::size_t i = 0; i < count; ++i) {
      auto [stop, stop_receiver] = core::oneshot<StopSignal>();
      auto thread = core::spawn_thread([this, receiver = std::move(stop_receiver)]() -> StreamResult {
        // Only a signal that actually arrived is recorded; a dropped sender records nothing, and
        // that thread then waits out the timeout.
        auto signal = receiver.recv();
        std::unique_lock lock(mutex_);
        if (signal) signals_.push_back(*signal);
        // Wakes threads already waiting so they recheck the count.
        changed_.notify_all();
        // Succeeds once every thread has its signal. With two handles, if the first is signalled
        // and joined before the second gets its stop, it waits the full 20 seconds and then fails.
        if (changed_.wait_for(lock, std::chrono::seconds(20), [this] { return signals_.size() == expected_; })) return {};
        return std::unexpected(AudioError(AudioErrorKind::StreamStopFailed, "joined before every stream had its stop"));
      });
      made.push_back({"dev" + std::to_string(i), std::move(stop), std::move(thread), DeviceType::Input});
    }
    return made;
  }
  // Returns a copy taken under the lock, so it can be read after the threads have ended.
  std::vector<StopSignal> signals() {
    std::lock_guard lock(mutex_);
    return signals_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t expected_ = 0;
  std::vector<StopSignal> signals_;
};

TEST(StopCaptureStreams, every_stream_has_its_stop_before_any_is_joined) {
  // One instant shared by the first case, so the signals it sends carry a keep_until value.
  const auto stop_instant = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    // Whether each stop signal this path sends must carry keep_until.
    bool keeps_audio_until_the_stop;
    // Stops the streams as that path does; its failures.
    std::function<std::vector<AudioError>(shell::App&, std::vector<CaptureStreamHandle>)> stop;
  };
  const std::vector<Case> cases = {
      {"a stop with an instant to keep audio until", true,
       [&](shell::App& app, std::vector<CaptureStreamHandle> handles) {
         return stop_capture_streams(app, std::move(handles), StopSignal{stop_instant});
       }},
      {"a recording's stop (also the quit's)", true,
       [](shell::App& app, std::vector<CaptureStreamHandle> handles) {
         // The handles are placed in an active recording held in the state, so
         // stop_active_recording must find and stop them there.
         RecordingState state;
         auto [control, control_receiver] = capture_control_channel();
         auto active = std::make_shared<ActiveRecording>();
         active->control = std::move(control);
         active->streams = std::move(handles);
         (*state.lock())->active = std::move(active);
         auto stopped = stop_active_recording(app, state);
         // Its single result becomes a failure list, so every case is checked the same way.
         return stopped ? std::vector<AudioError>{} : std::vector<AudioError>{stopped.error()};
       }},
      {"a failed start's cleanup", false,
       [](shell::App&, std::vector<CaptureStreamHandle> handles) { return cleanup_startup_streams(std::move(handles)); }},
      {"new streams a reconciliation discards", false,
       [](shell::App& app, std::vector<CaptureStreamHandle> handles) {
         std::vector<std::pair<CaptureStreamHandle, StreamAttachment>> streams;
         for (auto& handle : handles) {
           auto [waker_sender, waker] = core::channel<Wake>();
           auto [error_sender, errors] = core::channel<AudioError>();
           auto [ring_producer, consumer] = core::spsc_ring<SampleChunk>(4);
           // Each handle is paired with a fresh attachment under its own device id, as a
           // reconciliation would hold it before discarding.
           StreamAttachment attachment{std::move(waker),    std::move(errors), handle.device_id,
                                       std::move(consumer), 48000,             1,
                                       DeviceType::Input};
           streams.emplace_back(std::move(handle), std::move(attachment));
         }
         return discard_new_streams(app, std::move(streams));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::HeadlessApp app;
    StreamsWaitingTogether streams;
    const auto failures = c.stop(app, streams.handles(2));
    EXPECT_TRUE(failures.empty()) << failures.front().message;
    const auto signals = streams.signals();
    EXPECT_EQ(signals.size(), 2u);
    // Only the explicit stop and the recording stop carry keep_until; the startup cleanup and the
    // discard send signals without it.
    for (const auto& signal : signals) EXPECT_EQ(signal.keep_until.has_value(), c.keeps_audio_until_the_stop);
  }
}

TEST(CreateCaptureStream, a_thread_that_ends_before_its_format_fails_the_creation) {
  // Points the PulseAudio client at a socket path that does not exist, so the stream thread ends
  // before it can report a format.
  setenv("PULSE_SERVER", "unix:/nonexistent/orvel-no-server", 1);
  auto created = create_capture_stream("mic", DeviceType::Output);
  ASSERT_FALSE(created);
  // The creation error keeps the device type that was passed in, Output here, even though the id
  // is "mic".
  EXPECT_EQ(created.error(), AudioError(AudioErrorKind::StreamCreationFailed, DeviceType::Output,
                                        "Failed to create audio stream, was the device unplugged?"));
}

}  // namespace
}  // namespace orvel::recording
