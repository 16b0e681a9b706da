/*
 * Integration tests of the capture stream against a running PulseAudio-style server. They cover a
 * microphone source, a sink recorded by loopback, ids that are missing or in the wrong direction,
 * an unplugged device, a ring nobody drains, timestamps across a suspension, and a dropped stop
 * sender. Samples come from waiting on the stream's waker and popping chunks off its consumer
 * ring. drain_until repeats fixed windows until a predicate holds, because the server may be slow
 * to reach full rate. Each test ends by moving the stop sender and thread into a handle for
 * stop_capture_stream, with a fresh app whose events are then checked.
 */
#include "audio/recording/capture_stream.h"
#include "shell/headless_app.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <thread>
#include <vector>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Everything the stream delivers for `duration`, interleaved.
std::vector<float> drain_for(NewCaptureStream& stream, std::chrono::milliseconds duration) {
  std::vector<float> samples;
  const auto deadline = Clock::now() + duration;
  // Waits at most 50 ms per round and then empties the ring, so a window can run past `duration`
  // by up to one wait.
  while (Clock::now() < deadline) {
    (void)stream.waker.recv_timeout(50ms);
    while (auto chunk = stream.consumer.pop()) samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
  }
  return samples;
}

// The first window of `window` whose samples satisfy `found` (the test server can take a while to
// deliver at full rate when the machine is busy); empty when none did within `limit`.
template <class Found>
std::vector<float> drain_until(NewCaptureStream& stream, Found found, std::chrono::milliseconds window = 500ms,
                               std::chrono::milliseconds limit = test::kPatience) {
  // With the defaults, this is up to kPatience in 500 ms windows; each window starts empty, so the
  // predicate sees one window's samples, never a running total.
  for (const auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    auto samples = drain_for(stream, window);
    if (found(samples)) return samples;
  }
  return {};
}

std::vector<float> channel_of(const std::vector<float>& interleaved, std::size_t channels, std::size_t channel) {
  std::vector<float> out;
  // Every channels-th sample from `channel`: for stereo, channel 0 takes indices 0, 2, 4 and so
  // on.
  for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

CaptureStreamHandle handle_of(NewCaptureStream& stream, std::string id, DeviceType type) {
  // Only the stop sender and thread move out; the consumer, waker and errors channel stay in the
  // stream.
  return {std::move(id), std::move(stream.stop), std::move(stream.thread), type};
}

TEST(PulseCapture, records_the_microphone_tone) {
  ASSERT_TRUE(test::pulse_available());
  auto stream = create_capture_stream("mic", DeviceType::Input);
  ASSERT_TRUE(stream) << stream.error().debug();
  EXPECT_EQ(stream->sample_rate, 48000u);
  EXPECT_EQ(stream->channels, 1u);
  // With 256-frame chunks, as the 8000 Hz case states, 960 chunks hold 5.12 s at 48000 Hz, the
  // same span as that case's 160.
  EXPECT_EQ(stream->consumer.capacity(), 960u);
  // Full rate: a second holds nearly 48000 samples.
  auto samples = drain_until(*stream, [](const auto& s) { return s.size() > 45000; }, 1000ms);
  ASSERT_FALSE(samples.empty());
  // A clear 440 Hz tone, and next to nothing at 1234 Hz, the frequency the loopback test plays.
  EXPECT_GT(test::tone_amplitude(samples, 440), 0.1);
  EXPECT_LT(test::tone_amplitude(samples, 1234), 0.01);
  // A fresh app per stop, so the events it holds come from this stop alone.
  shell::HeadlessApp app;
  EXPECT_TRUE(stop_capture_stream(app, handle_of(*stream, "mic", DeviceType::Input)));
}

TEST(PulseCapture, records_what_plays_on_an_output_through_loopback) {
  ASSERT_TRUE(test::pulse_available());
  // Kept alive until after the stop, so the sink has sound for its loopback to carry.
  test::TonePlayer tone("speakers", 1234, 0.5f);
  auto stream = create_capture_stream("speakers", DeviceType::Output);
  ASSERT_TRUE(stream) << stream.error().debug();
  EXPECT_EQ(stream->channels, 2u);
  const auto rate = stream->sample_rate;
  auto samples = drain_until(*stream, [&](const auto& s) {
    // rate counts frames but s holds interleaved stereo samples, so at 48000 Hz more than 48000
    // samples is just over half a second; the tone must show in the left channel.
    return s.size() > rate && test::tone_amplitude(channel_of(s, 2, 0), 1234, rate) > 0.1;
  });
  EXPECT_FALSE(samples.empty()) << "no 1234 Hz tone through loopback";
  shell::HeadlessApp app;
  EXPECT_TRUE(stop_capture_stream(app, handle_of(*stream, "speakers", DeviceType::Output)));
}

TEST(PulseCapture, a_device_id_not_listed_in_its_direction_fails_the_creation) {
  ASSERT_TRUE(test::pulse_available());
  // Each id is either unknown or listed only in the other direction.
  const std::vector<std::pair<std::string, DeviceType>> cases = {
      {"no_such_device", DeviceType::Input}, {"speakers", DeviceType::Input},  // a sink is no capture device
      {"speakers.monitor", DeviceType::Input}, {"mic", DeviceType::Output}};
  for (const auto& [id, type] : cases) {
    SCOPED_TRACE(id);
    auto stream = create_capture_stream(id, type);
    ASSERT_FALSE(stream);
    // The same error and message whether the id is unknown or only in the wrong direction.
    EXPECT_EQ(stream.error(), AudioError(AudioErrorKind::StreamCreationFailed, type,
                                         "Failed to create audio stream, was the device unplugged?"));
  }
}

TEST(PulseCapture, an_unplugged_device_disconnects_the_stream_and_stops_quietly) {
  ASSERT_TRUE(test::pulse_available());
  struct Case {
    test::ModuleLoad module;
    std::string id;
    DeviceType type;
  };
  // Devices loaded for this test, so unloading them unplugs nothing another test uses.
  const std::vector<Case> cases = {
      {test::null_source("source_name=unplug_source"), "unplug_source", DeviceType::Input},
      {{"module-null-sink", "sink_name=unplug_sink"}, "unplug_sink", DeviceType::Output},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    test::PulseModule device(c.module);
    auto stream = create_capture_stream(c.id, c.type);
    ASSERT_TRUE(stream) << stream.error().debug();
    (void)drain_until(*stream, [](const auto& s) { return !s.empty(); }, 100ms);
    device.unload();
    // The disconnection arrives on the errors channel while the stream is still running.
    auto error = stream->errors.recv_timeout(test::kPatience);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, AudioError(AudioErrorKind::DeviceDisconnected, c.type,
                                 fmt::format("Failed to read from {} device, was the device unplugged?",
                                             device_type_text(c.type))));
    shell::HeadlessApp app;
    EXPECT_TRUE(stop_capture_stream(app, handle_of(*stream, c.id, c.type)));
    // Stopping after a disconnect raises no send-error event.
    EXPECT_TRUE(app.events_named("send-error").empty());
  }
}

TEST(PulseCapture, a_consumer_that_never_drains_fills_the_ring) {
  ASSERT_TRUE(test::pulse_available());
  // 8000 Hz mono: 160 chunks of 256 frames, about five seconds.
  test::PulseModule device(test::null_source("source_name=slow_source rate=8000 channels=1"));
  auto stream = create_capture_stream("slow_source", DeviceType::Input);
  ASSERT_TRUE(stream) << stream.error().debug();
  // One slot per chunk: 160 chunks of 256 frames at 8000 Hz is 5.12 s, after which the next push
  // fails.
  EXPECT_EQ(stream->consumer.capacity(), 160u);
  auto error = stream->errors.recv_timeout(test::kPatience);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, AudioErrorCode::on(AudioErrorKind::StreamProcessingFailure, DeviceType::Input));
  EXPECT_TRUE(error->message.starts_with("Failed to push input samples to ring buffer: ")) << error->message;
  // Nothing was popped, so the ring is still exactly full.
  EXPECT_EQ(stream->consumer.len(), 160u);

  // The stopper returns it; the capture/mix thread, which got it too, is the one that shows it.
  shell::HeadlessApp app;
  auto stopped = stop_capture_stream(app, handle_of(*stream, "slow_source", DeviceType::Input));
  ASSERT_FALSE(stopped);
  // The stopper hands back the very error the errors channel carried.
  EXPECT_EQ(stopped.error(), *error);
  EXPECT_TRUE(app.events_named("send-error").empty());
}

TEST(PulseCapture, chunks_are_stamped_by_their_count_and_jump_by_a_suspension) {
  ASSERT_TRUE(test::pulse_available());
  if (test::on_pipewire()) GTEST_SKIP() << test::kNoResumeOnPipeWire;
  struct Case {
    std::string module, arguments, id, suspend;
    DeviceType type;
  };
  // Devices of their own: the suspension must not touch another test's.
  const std::vector<Case> cases = {
      {"module-null-source", "source_name=clock_source rate=48000", "clock_source", "suspend-source",
       DeviceType::Input},
      {"module-null-sink", "sink_name=clock_sink rate=48000", "clock_sink", "suspend-sink", DeviceType::Output},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    test::PulseModule device(c.module, c.arguments);
    auto stream = create_capture_stream(c.id, c.type);
    ASSERT_TRUE(stream) << stream.error().debug();
    // Each chunk's stamp less the stamp its count gives from the first chunk, in ms.
    std::vector<double> deviations;
    std::optional<Clock::time_point> first;
    std::uint64_t frames = 0;
    const auto collect_for = [&](std::chrono::milliseconds duration) {
      for (const auto deadline = Clock::now() + duration; Clock::now() < deadline;) {
        (void)stream->waker.recv_timeout(50ms);
        while (auto chunk = stream->consumer.pop()) {
          EXPECT_LE(chunk->captured_at, Clock::now());
          if (!first) first = chunk->captured_at;
          // Where this chunk should fall by the frames counted so far: after 4800 frames at 48000
          // Hz, 100 ms after the first.
          const double counted = static_cast<double>(frames) * 1000.0 / stream->sample_rate;
          const double stamped = std::chrono::duration<double, std::milli>(chunk->captured_at - *first).count();
          deviations.push_back(stamped - counted);
          // Frames, not samples: a stereo chunk of 512 samples adds 256.
          frames += chunk->samples.size() / stream->channels;
        }
      }
    };
    collect_for(1500ms);
    // Clock readings bracket each pactl call, because the suspension or resumption takes effect
    // somewhere inside the call.
    const auto suspending = Clock::now();
    test::pactl({c.suspend, c.id, "1"});
    const auto suspended = Clock::now();
    std::this_thread::sleep_for(1s);
    const auto resuming = Clock::now();
    test::pactl({c.suspend, c.id, "0"});
    const auto resumed = Clock::now();
    collect_for(1500ms);
    shell::HeadlessApp app;
    EXPECT_TRUE(stop_capture_stream(app, handle_of(*stream, c.id, c.type)));

    // One jump, by how long the device captured nothing (and what the server had gathered at the
    // suspension and never sent); elsewhere the stamps follow the count, slewing by at most
    // 0.1 ms a chunk.
    ASSERT_GT(deviations.size(), 100u);
    std::vector<double> jumps;
    for (std::size_t i = 1; i < deviations.size(); ++i) {
      const double step = deviations[i] - deviations[i - 1];
      // Any step over 0.5 ms counts as a jump; slewing of up to 0.1 ms a chunk stays well under
      // that.
      if (std::abs(step) > 0.5) jumps.push_back(step);
    }
    ASSERT_EQ(jumps.size(), 1u) << ::testing::PrintToString(jumps);
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // About a 1000 ms jump for the 1 s sleep: at least the time between the suspend returning and
    // the resume starting, less 20 ms of slack.
    EXPECT_GE(jumps[0], ms(resuming - suspended) - 20);
    // At most the time from the suspend starting to the resume returning, plus 100 ms.
    EXPECT_LE(jumps[0], ms(resumed - suspending) + 100);
  }
}

TEST(PulseCapture, a_dropped_stop_sender_keeps_capturing_until_the_consumer_goes) {
  ASSERT_TRUE(test::pulse_available());
  auto stream = create_capture_stream("speakers", DeviceType::Output);
  ASSERT_TRUE(stream) << stream.error().debug();
  { auto dropped = std::move(stream->stop); }
  EXPECT_FALSE(drain_until(*stream, [](const auto& s) { return !s.empty(); }).empty());
  EXPECT_FALSE(drain_until(*stream, [](const auto& s) { return !s.empty(); }).empty());
  EXPECT_FALSE(stream->thread.is_finished());

  // Without its waker receiver the thread ends at its next chunk, quietly: nobody reads it.
  { auto gone = std::move(stream->waker); }
  // A default StreamResult means the thread ended without error.
  auto joined = std::move(stream->thread).join();
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, StreamResult());
  // And nothing was put on the errors channel.
  EXPECT_FALSE(stream->errors.try_recv());
}

}  // namespace
}  // namespace orvel::recording
