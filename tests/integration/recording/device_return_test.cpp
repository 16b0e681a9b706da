// A recorded microphone that goes away and comes back under the same name is recorded again by
// itself, in single and in multiple selection mode, and the recording goes on throughout; while it is away the device list does not show it. Each case runs on a
// daemon of its own where that microphone is the only one, so its loss leaves no microphone at
// all. A machine without any microphone lists its outputs and records them.
#include "audio/device_watcher.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/stream_reconciliation.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

// One channel of the stem as written so far (0: microphones, 1: outputs), at its rate.
struct Channel {
  std::uint32_t rate = test::kTestRate;
  std::vector<float> samples;
};
Channel stem_channel(const std::string& stem, std::size_t channel) {
  auto audio = test::read_stem_audio(stem);
  return {audio.rate ? audio.rate : test::kTestRate, std::move(audio.channels[channel])};
}

// Every tenth of a second of the channel from `from` seconds on holds the tone (and there is one).
bool tone_throughout(const Channel& channel, double frequency, double from) {
  const std::size_t window_length = channel.rate / 10;
  std::size_t windows = 0;
  for (auto start = static_cast<std::size_t>(from * channel.rate); start + window_length <= channel.samples.size();
       start += window_length, ++windows) {
    const std::vector<float> window(channel.samples.begin() + static_cast<std::ptrdiff_t>(start),
                                    channel.samples.begin() + static_cast<std::ptrdiff_t>(start + window_length));
    if (test::tone_amplitude(window, frequency, channel.rate) < 0.2) return false;
  }
  return windows > 0;
}

// Waits until the stem's channel holds the tone at its end, then for `then` seconds more of the
// stem; gives the second from which the tone must hold to the end, or -1 when it never came. When
// a stream's first audio comes depends on the machine's load, so it is found rather than assumed.
double wait_for_tone(const std::string& stem, std::size_t channel, double frequency, double then) {
  double from = -1;
  if (!test::wait_until([&] {
        const Channel so_far = stem_channel(stem, channel);
        from = static_cast<double>(so_far.samples.size()) / so_far.rate - 0.5;
        return from > 0 && tone_throughout(so_far, frequency, from);
      }))
    return -1;
  if (!test::wait_until([&] {
        const Channel so_far = stem_channel(stem, channel);
        return static_cast<double>(so_far.samples.size()) / so_far.rate > from + then;
      }))
    return -1;
  return from;
}

bool listed(shell::HeadlessApp& app, const std::string& id) {
  const Json devices = test::invoke(app, "get_audio_devices").value();
  for (const auto& device : devices) {
    if (device["id"] == id) return true;
  }
  return false;
}

const Json kDisconnected = {
    {"message", "input device disconnected. Orvel will try to switch to another available device."},
    {"level", "warning"}};

class DeviceReturn : public ::testing::Test {
 protected:
  void SetUp() override { set_post_processing_launcher([](PostProcessingJob) {}); }
  void TearDown() override { set_post_processing_launcher(nullptr); }
};

TEST_F(DeviceReturn, a_microphone_unplugged_and_plugged_in_again_is_recorded_again_by_itself) {
  for (const bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "multiple devices" : "single device");
    test::PrivatePulse pulse;
    test::FedMicrophone microphone(pulse);
    std::optional<test::TonePlayer> tone(std::in_place, "mic_feed", 440);

    // The recorder with its device watcher, as the setup step starts them.
    shell::HeadlessApp app;
    test::prepare_recorder(app);
    app.manage(std::make_shared<audio::RecordingDeviceSync>(recording_device_sync()));
    auto watcher = audio::start_device_notifier(app);
    if (multiple) {
      {
        auto guard = app.try_state<settings::SettingsState>()->lock();
        (*guard)->settings = {{settings::SettingKey::AllowMultipleDevices, "", "", settings::SettingType::Boolean,
                               settings::SettingValue(true), std::nullopt}};
      }
      // The microphone and the speakers stay chosen.
      ASSERT_EQ(test::invoke(app, "refresh_audio_devices"), Json(nullptr));
    }

    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    const auto started = Clock::now();
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    // The microphone is recorded: its tone holds for a second once it has come.
    const double recorded = wait_for_tone(stem, 0, 440, 1.0);
    ASSERT_GE(recorded, 0);
    ASSERT_TRUE(tone_throughout(stem_channel(stem, 0), 440, recorded));

    // Gone: the list no longer shows it. From here on the feed plays another tone, which only a
    // new stream can record.
    microphone.unplug();
    ASSERT_TRUE(test::wait_until([&] { return !listed(app, "mic"); }));
    tone.emplace("mic_feed", 880);
    std::this_thread::sleep_for(1s);

    // Back under the same name, and nobody touches the recorder: the new tone reaches the stem,
    // and stays in it until the stop.
    microphone.plug();
    const double returned = std::chrono::duration<double>(Clock::now() - started).count();
    const double recorded_again = wait_for_tone(stem, 0, 880, 2.0);
    ASSERT_GE(recorded_again, 0) << "returned at " << returned << " s";
    EXPECT_EQ(test::invoke(app, "status_recording").value()["status"], "recording");
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
    EXPECT_TRUE(tone_throughout(stem_channel(stem, 0), 880, recorded_again))
        << "returned at " << returned << " s, recorded again from " << recorded_again << " s";
    EXPECT_TRUE(listed(app, "mic"));
    for (const auto& event : app.events_named("send-error")) EXPECT_EQ(event.payload, kDisconnected);
    watcher.reset();  // before the devices go, so their removal starts no refresh
  }
}

TEST_F(DeviceReturn, a_machine_without_a_microphone_lists_and_records_its_outputs) {
  test::PrivatePulse pulse;
  pulse.remove_microphone();
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  std::vector<std::string> ids;
  const Json devices = test::invoke(app, "get_audio_devices").value();
  for (const auto& device : devices) {
    EXPECT_EQ(device["type"], "output") << device.dump();
    ids.push_back(device["id"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"speakers", "headset"}));

  test::TonePlayer tone("speakers", 1000);
  ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
  const std::string stem = test::invoke(app, "status_recording").value()["filename"];
  const double recorded = wait_for_tone(stem, 1, 1000, 1.0);
  ASSERT_GE(recorded, 0);
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  EXPECT_TRUE(tone_throughout(stem_channel(stem, 1), 1000, recorded));
  EXPECT_TRUE(app.events_named("send-error").empty());
}

}  // namespace
}  // namespace orvel::recording
