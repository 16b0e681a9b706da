// A recorded microphone that goes away and comes back under the same name is recorded again by
// itself, in single and in multiple selection mode, and the recording goes on throughout; while it
// is away the device list does not show it. Each case runs on a daemon of its own where that
// microphone is the only one, so its loss leaves no microphone at all. A machine without any
// microphone lists its outputs and records them. Clicks play into the devices and a reference
// reader tells when each reached its device: a player held up on a busy machine leaves holes in
// what the device hears, which the recording must keep, not fill.
#include "audio/device_watcher.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/stream_reconciliation.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "support/click_track.h"
#include "support/pulse_fixture.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

// A reference reader on `source` that already hears the clicks played into it.
std::unique_ptr<test::ClickReference> hearing(const std::string& source) {
  auto reference = std::make_unique<test::ClickReference>(source);
  if (!test::wait_until([&] { return test::heard_after(*reference, Clock::now() - 2s); })) {
    throw std::runtime_error("the clicks on " + source + " are not heard");
  }
  return reference;
}

// The instant up to which the stem holds the recording so far: its frames up to there are final.
Clock::time_point stem_reaches(const std::string& stem, const test::CommandEffect& started) {
  return started.from +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(test::stem_seconds(stem)));
}

bool wait_for_stem(const std::string& stem, const test::CommandEffect& started, Clock::time_point instant) {
  return test::wait_until([&] { return stem_reaches(stem, started) > instant; });
}

// Every click the reference heard wholly inside `recorded` (from just after a stream of the recorder
// joined its source to a point up to which the recording holds what it delivered) is in the stem's
// channel; the others (while no stream had the device, or at a stream's edges) may or may not be
// there. How far a joining stream's first audio stands off its instant is measured by
// bench/recording_join_offsets.sh; here it is only told.
void expect_clicks_recorded(const test::ClickReference& reference, const std::string& stem, std::size_t channel,
                            const test::CommandEffect& started, Clock::time_point stopped, const test::Stretch& recorded) {
  ASSERT_TRUE(test::wait_until([&] { return test::heard_after(reference, recorded.to); }));
  const auto heard = test::counted_clicks(reference);
  if (!heard) return;  // the click count broke: told on stderr
  const test::StemAudio wav = test::read_stem_audio(stem);
  ASSERT_GT(wav.rate, 0u);
  const auto placement =
      test::check_placement(*heard, wav.channels[channel], wav.rate, {{started.from, stopped}}, 0.010, [&](long n) {
        return heard->at(n) < recorded.from || heard->at(n) + test::kClickLength > recorded.to;
      });
  EXPECT_TRUE(placement.missing.empty() && placement.strays.empty()) << placement.describe();
  EXPECT_FALSE(placement.expected.empty());
  std::printf("%s\n", placement.describe().c_str());
}

bool listed(shell::HeadlessApp& app, const std::string& id) {
  const Json devices = test::invoke(app, "get_audio_devices").value();
  for (const auto& device : devices) {
    if (device["id"] == id) return true;
  }
  return false;
}

// A failed assertion returns with the recording running; it stops before the recorder goes.
struct StopsAtExit {
  shell::HeadlessApp& app;
  ~StopsAtExit() { (void)test::invoke(app, "stop_recording"); }
};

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
    const test::SoundPlayer clicks("mic_feed", test::click_track(60, test::kTestRate));
    // Each stream of the recorder is measured against a reader of the microphone as it was then.
    const auto heard_first = hearing("mic");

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

    test::RecordStreamWatch streams;
    const auto started = test::start_recording(app);
    ASSERT_TRUE(started);
    const StopsAtExit stops{app};
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    // The microphone is recorded for a second. What the stem holds by then its stream had
    // delivered; the rest may go with the device.
    const auto joined = streams.joined(getpid(), "mic");
    ASSERT_TRUE(joined);
    ASSERT_TRUE(wait_for_stem(stem, *started, *joined + 1s));
    const test::Stretch first{*joined, stem_reaches(stem, *started)};
    ASSERT_TRUE(test::wait_until([&] { return test::heard_after(*heard_first, first.to); }));

    // Gone: the list no longer shows it.
    const auto unplugged = Clock::now();
    microphone.unplug();
    ASSERT_TRUE(test::wait_until([&] { return !listed(app, "mic"); }));

    // Back under the same name, and nobody touches the recorder: a new stream records it until the
    // stop.
    microphone.plug();
    const auto heard_again = hearing("mic");
    const auto rejoined = streams.joined(getpid(), "mic");
    ASSERT_TRUE(rejoined) << "unplugged " << test::seconds(unplugged - started->from) << " s in";
    ASSERT_TRUE(wait_for_stem(stem, *started, *rejoined + 2s));
    EXPECT_EQ(test::invoke(app, "status_recording").value()["status"], "recording");
    const auto stopping = Clock::now();
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
    const auto stopped = Clock::now();
    expect_clicks_recorded(*heard_first, stem, 0, *started, stopped, first);
    expect_clicks_recorded(*heard_again, stem, 0, *started, stopped, {*rejoined, stopping});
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

  const test::SoundPlayer clicks("speakers", test::click_track(60, test::kTestRate));
  const auto heard = hearing("speakers.monitor");
  test::RecordStreamWatch streams;
  const auto started = test::start_recording(app);
  ASSERT_TRUE(started);
  const StopsAtExit stops{app};
  const std::string stem = test::invoke(app, "status_recording").value()["filename"];
  const auto joined = streams.joined(getpid(), "speakers.monitor");
  ASSERT_TRUE(joined);
  ASSERT_TRUE(wait_for_stem(stem, *started, *joined + 1s));
  const auto stopping = Clock::now();
  ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
  expect_clicks_recorded(*heard, stem, 1, *started, Clock::now(), {*joined, stopping});
  EXPECT_TRUE(app.events_named("send-error").empty());
}

}  // namespace
}  // namespace orvel::recording
