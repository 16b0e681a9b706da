// A device that stops delivering for a while and goes on (a suspended device, as a USB or
// Bluetooth hiccup looks to the recorder): clicks play into the microphone and the output the
// whole time, reference readers tell when each reached its device, and afterwards every click
// either side heard is in the stem at the same place on the recording's clock as the other side's.
#include "audio/recording/capture_thread.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "clicking_devices.h"
#include "recorder_harness.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"
#include "unit/audio/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

class DeviceStall : public ::testing::Test {
 protected:
  void SetUp() override { set_post_processing_launcher([](PostProcessingJob) {}); }
  void TearDown() override { set_post_processing_launcher(nullptr); }
};

TEST_F(DeviceStall, a_device_that_stops_delivering_for_a_while_keeps_its_side_in_place) {
  if (test::on_pipewire()) GTEST_SKIP() << test::kNoResumeOnPipeWire;
  struct Case {
    const char* suspend;  // the pactl command
    const char* device;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"suspend-sink", "speakers", 1000ms},   {"suspend-sink", "speakers", 2000ms},
      {"suspend-sink", "speakers", 4000ms},   {"suspend-source", "mic", 1000ms},
      {"suspend-source", "mic", 2000ms},      {"suspend-source", "mic", 4000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " stalled for " + std::to_string(c.gap.count()) + " ms");
    test::ClickingDevices devices(40);

    shell::HeadlessApp app;
    test::prepare_recorder(app);
    // The recorder's streams hold what their sources captured from just after they joined them, and
    // when that is depends on the machine's load.
    test::RecordStreamWatch streams;
    const test::LogCapture log;
    const auto started = Clock::now();
    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    const auto microphone_joined = streams.joined(getpid(), "mic");
    const auto output_joined = streams.joined(getpid(), "speakers.monitor");
    ASSERT_TRUE(microphone_joined && output_joined);
    std::this_thread::sleep_until(started + 2s);
    const auto suspended = Clock::now();
    test::pactl({c.suspend, c.device, "1"});
    std::this_thread::sleep_for(c.gap);
    test::pactl({c.suspend, c.device, "0"});
    const auto returned = Clock::now();
    std::this_thread::sleep_until(returned + 3s);
    const auto stopped = Clock::now();
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));

    const test::StemAudio wav = test::read_stem_audio(stem);
    ASSERT_GT(wav.rate, 0u);
    const auto heard = test::heard_clicks(devices);
    if (!heard) continue;  // a click track's count broke: told on stderr
    const auto& microphone_clicks = heard->microphone;
    const auto& output_clicks = heard->output;
    const bool microphone_stalled = c.device == std::string("mic");
    const auto silent_from = (microphone_stalled ? devices.heard_by_microphone : devices.heard_by_output).silent_from(suspended);
    ASSERT_TRUE(silent_from);
    // A stop keeps everything captured before it: every click that had sounded whole when the stop
    // was asked for.
    const auto mic_side = test::click_coverage(microphone_clicks, wav.channels[0], wav.rate, started, stopped);
    const auto output_side = test::click_coverage(output_clicks, wav.channels[1], wav.rate, started, stopped);
    // Clicks before a side's stream joined its source need not reach it. What the server had gathered for
    // a stream when its device was suspended (up to one of the recorder's fragments) is never sent:
    // a click the reference (reading in smaller steps) heard just before it stopped hearing the
    // device may not reach the recorder. Any other click missing is audio the recorder lost.
    const auto lost_from = *silent_from - recording::kCaptureFragment - test::kClickLength;
    const auto lost_elsewhere = [&](const auto& reference, const test::ClickCoverage& side, Clock::time_point joined,
                                    bool stalled) {
      std::size_t count = 0;
      for (long n : side.missing) {
        const auto at = reference.at(n);
        count += at >= joined && !(stalled && at >= lost_from && at <= *silent_from);
      }
      return count;
    };
    EXPECT_EQ(lost_elsewhere(microphone_clicks, mic_side, *microphone_joined, microphone_stalled), 0u)
        << "microphone: " << mic_side.describe();
    EXPECT_EQ(lost_elsewhere(output_clicks, output_side, *output_joined, !microphone_stalled), 0u)
        << "output: " << output_side.describe();
    ASSERT_TRUE(mic_side.begins && output_side.begins);
    // The last audio before the stall came on time, so none of it may come too late for the mix.
    for (const char* side : {"Input", "Output"}) {
      EXPECT_TRUE(log.with_message(std::string("Dropped ") + side + " audio that came after the stem had passed its place")
                      .empty())
          << side;
    }

    // Every click after the return stands where the clicks before the stall put the recording.
    const double begins = *mic_side.begins;
    EXPECT_NEAR(*output_side.begins, begins, 0.010);
    std::size_t after_return = 0;
    double worst = 0;
    for (const auto* side : {&mic_side, &output_side}) {
      const auto& reference = side == &mic_side ? microphone_clicks : output_clicks;
      for (const auto& [n, offset] : side->offsets) {
        if (reference.at(n) < returned + 100ms) continue;
        ++after_return;
        worst = std::max(worst, std::fabs(offset - begins));
        EXPECT_NEAR(offset, begins, 0.010) << (side == &mic_side ? "microphone" : "output") << " click " << n;
      }
    }
    EXPECT_GE(after_return, 16u);
    std::printf("%s stalled %lld ms: sides %.1f ms apart before, clicks after the return at most %.1f ms off\n",
                c.device, static_cast<long long>(c.gap.count()), std::fabs(*output_side.begins - begins) * 1000,
                worst * 1000);
  }
}

}  // namespace
}  // namespace orvel::recording
