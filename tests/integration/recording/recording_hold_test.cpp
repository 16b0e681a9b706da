// The recorder or the audio server stops running for a while mid-recording (a machine that
// swaps, a debugger, a server that hangs): clicks play into the microphone and the output the whole
// time, and afterwards every click either side heard stands in the stem at the instant it reached
// its device, and the stem is as long as the recording ran. The recorder runs in a process of its
// own (recording_probe) so that it can be held.
#include "clicking_devices.h"
#include "recorder_harness.h"
#include "recorder_process.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RecordingHold, a_recorder_or_audio_server_held_mid_recording_keeps_both_sides_at_their_capture_time) {
  enum class Held { Recorder, Server };
  struct Case {
    const char* name;
    Held held;
    Clock::duration hold;
  };
  const Case cases[] = {
      {"the recorder held", Held::Recorder, 1500ms},
      {"the audio server held", Held::Server, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClickingDevices devices(30);
    test::RecorderProcess recorder;
    // The recorder's streams get no audio captured before they came into being.
    test::RecordStreamWatch streams;
    const auto started = recorder.command("start");
    const auto microphone_opened = streams.opened(recorder.pid(), "mic");
    const auto output_opened = streams.opened(recorder.pid(), "speakers.monitor");
    ASSERT_TRUE(microphone_opened && output_opened);
    std::this_thread::sleep_until(started.to + 3s);
    test::hold(c.held == Held::Recorder ? recorder.pid() : devices.pulse.pid(), c.hold);
    std::this_thread::sleep_for(3s);
    const auto stopped = recorder.command("stop");
    ASSERT_TRUE(recorder.exited());

    // The references have heard everything up to the stop.
    for (const auto* reference : {&devices.heard_by_microphone, &devices.heard_by_output}) {
      ASSERT_TRUE(test::wait_until([&] { return test::heard_after(*reference, stopped.to); }));
    }
    const auto heard = test::heard_clicks(devices);
    if (!heard) continue;  // a click track's count broke: told on stderr
    const test::StemAudio wav = test::read_stem_audio(started.stem);
    ASSERT_GT(wav.rate, 0u);

    // The stem is as long as the recording ran, from the start's instant to the stop's.
    const double length = static_cast<double>(wav.channels[0].size()) / wav.rate;
    EXPECT_GE(length, test::seconds(stopped.from - started.to));
    EXPECT_LE(length, test::seconds(stopped.to - started.from));
    // Every click from when a side's stream came into being to the stop is in place (a click the server never
    // played while it was held is none the reference heard), and nothing else.
    const auto side = [&](const char* name, const auto& clicks, const std::vector<float>& channel,
                          Clock::time_point opened) {
      const auto placement = test::check_placement(
          clicks, channel, wav.rate, {{started.from, stopped.to}}, 0.010, [&](long n) {
            return clicks.at(n) < opened || clicks.at(n) + test::kClickLength > stopped.from;
          });
      EXPECT_TRUE(placement.holds_all()) << name << ": " << placement.describe();
      EXPECT_GE(placement.expected.size(), 20u) << name;
      std::printf("%s, %s: %s\n", c.name, name, placement.describe().c_str());
    };
    side("microphone", heard->microphone, wav.channels[0], *microphone_opened);
    side("output", heard->output, wav.channels[1], *output_opened);
    std::printf("%s: the stem is %.1f ms longer than from the start to the stop's sending (the stop took %.1f ms)\n",
                c.name, (length - test::seconds(stopped.from - started.from)) * 1000,
                test::seconds(stopped.to - stopped.from) * 1000);
  }
}

}  // namespace
}  // namespace orvel::recording
