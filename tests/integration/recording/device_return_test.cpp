// A recorded microphone that goes away and comes back under the same name: the recording goes on,
// and once the page reconciles again the microphone is recorded again. Each case runs on a daemon
// of its own where that microphone is the only one, so its loss leaves no default to fall back on
// and the device list keeps it selected.
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/wav_reader.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel::recording {
namespace {

using shell::Json;

// Channel 0 (the microphones) of the stem as written so far.
std::vector<float> microphone_channel(const std::string& stem) {
  std::vector<float> channel;
  auto reader = WavReader::open(test::recordings_dir() / (stem + ".wav"));
  if (!reader) return channel;
  for (std::size_t sample = 0;; ++sample) {
    auto read = reader->read_sample();
    if (!read || !*read) break;
    if (sample % 2 == 0) channel.push_back(**read / 32768.0f);
  }
  return channel;
}

// Whether some tenth of a second of `channel` holds the tone.
bool holds_tone(const std::vector<float>& channel, double frequency) {
  constexpr std::size_t kWindow = test::kTestRate / 10;
  for (std::size_t start = 0; start + kWindow <= channel.size(); start += kWindow) {
    const std::vector<float> window(channel.begin() + start, channel.begin() + start + kWindow);
    if (test::tone_amplitude(window, frequency) > 0.2) return true;
  }
  return false;
}

bool notice_sent(const shell::HeadlessApp& app, const Json& notice) {
  for (const auto& event : app.events_named("send-error")) {
    if (event.payload == notice) return true;
  }
  return false;
}

const Json kDisconnected = {
    {"message", "input device disconnected. Orvel will try to switch to another available device."},
    {"level", "warning"}};
const Json kNoReplacement = {
    {"message",
     "A recording device disconnected and Orvel could not switch to a replacement automatically: Failed to refresh "
     "audio devices after a disconnection: Failed to get WASAPI default device: no default capture endpoint"},
    {"level", "warning"}};

class DeviceReturn : public ::testing::Test {
 protected:
  void SetUp() override { set_post_processing_launcher([](PostProcessingJob) {}); }
  void TearDown() override { set_post_processing_launcher(nullptr); }
};

TEST_F(DeviceReturn, a_microphone_unloaded_and_loaded_again_is_recorded_again) {
  // Back while the recording still looks for a replacement, or only after it gave up.
  for (const bool back_after_the_search : {false, true}) {
    SCOPED_TRACE(back_after_the_search ? "back after the search" : "back during the search");
    test::PrivatePulse pulse;
    // The daemon's only microphone, fed by a sink the test plays into.
    test::pactl({"unload-module", "module-null-source"});
    test::PulseModule feed("module-null-sink",
                           "sink_name=mic_feed rate=48000 channels=1 channel_map=mono "
                           "sink_properties=device.description=Microphone_feed");
    const std::string microphone_arguments =
        "master=mic_feed.monitor source_name=mic rate=48000 channels=1 channel_map=mono master_channel_map=mono "
        "source_properties=device.description=Microphone";
    std::optional<test::PulseModule> microphone(std::in_place, "module-remap-source", microphone_arguments);
    test::pactl({"set-default-source", "mic"});
    std::optional<test::TonePlayer> tone(std::in_place, "mic_feed", 440);

    shell::HeadlessApp app;
    test::prepare_recorder(app);
    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    ASSERT_TRUE(test::wait_until([&] { return holds_tone(microphone_channel(stem), 440); }));

    // Gone. From here on the feed plays another tone, which only a new stream can record.
    microphone->unload();
    ASSERT_TRUE(test::wait_until([&] { return notice_sent(app, kDisconnected); }));
    tone.emplace("mic_feed", 880);
    if (back_after_the_search) {
      ASSERT_TRUE(test::wait_until([&] { return notice_sent(app, kNoReplacement); }));
      // A selected device that is still away is not the page's error.
      EXPECT_EQ(test::invoke(app, "reconcile_active_recording_devices"), Json(nullptr));
    }

    // Back under the same name; the page re-reads the devices and reconciles, as after a refresh.
    microphone.emplace("module-remap-source", microphone_arguments);
    const auto recorded_again = [&] {
      (void)test::invoke(app, "refresh_audio_devices");
      EXPECT_EQ(test::invoke(app, "reconcile_active_recording_devices"), Json(nullptr));
      return holds_tone(microphone_channel(stem), 880);
    };
    EXPECT_TRUE(test::wait_until(recorded_again));
    EXPECT_EQ(test::invoke(app, "status_recording").value()["status"], "recording");
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
    for (const auto& event : app.events_named("send-error")) {
      EXPECT_TRUE(event.payload == kDisconnected || event.payload == kNoReplacement) << event.payload.dump();
    }
  }
}

}  // namespace
}  // namespace orvel::recording
