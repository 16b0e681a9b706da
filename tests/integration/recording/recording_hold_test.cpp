// The recorder or the audio server stops running for a while mid-recording (a machine that
// swaps, a debugger, a server that hangs): clicks play into the microphone and the output the whole
// time, and afterwards every click either side heard stands in the stem at the instant it reached
// its device, and the stem is as long as the recording ran, also when the stop comes as the
// recorder goes on after the hold. The recorder runs in a process of its own (recording_probe) so
// that it can be held.
#include "clicking_devices.h"
#include "recorder_harness.h"
#include "recorder_process.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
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
    // From the start to the hold, and from the hold's end to the stop. None: the stop is sent
    // during the hold, so the recorder takes it as it goes on, while the server still holds much
    // of what the devices captured meanwhile.
    Clock::duration before, hold;
    std::optional<Clock::duration> then;
    // The recorder's audio comes over the server's socket instead of in shared memory (as from a
    // server that shares none with its clients): what the server sent during the hold is then
    // still to be read piece by piece when the stop comes.
    bool over_socket = false;
  };
  const Case cases[] = {
      {"the recorder held", Held::Recorder, 3s, 1500ms, 3s},
      {"the audio server held", Held::Server, 3s, 1000ms, 3s},
      {"the recorder held until the stop, its audio over the socket", Held::Recorder, 5s, 1500ms, std::nullopt, true},
  };
  const auto socket_only = std::filesystem::path(std::getenv("HOME")) / "socket-only-client.conf";
  std::ofstream(socket_only) << "enable-shm = no\nenable-memfd = no\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ClickingDevices devices(30);
    test::RecorderProcess recorder(c.over_socket ? std::optional(socket_only) : std::nullopt);
    // The recorder's streams hold what their sources captured from just after they joined them.
    test::RecordStreamWatch streams;
    const auto started = recorder.command("start");
    const auto microphone_joined = streams.joined(recorder.pid(), "mic");
    const auto output_joined = streams.joined(recorder.pid(), "speakers.monitor");
    ASSERT_TRUE(microphone_joined && output_joined);
    std::this_thread::sleep_until(started.to + c.before);
    const pid_t held = c.held == Held::Recorder ? recorder.pid() : devices.pulse.pid();
    const auto held_from = Clock::now();
    kill(held, SIGSTOP);
    std::this_thread::sleep_for(c.hold);
    if (!c.then) recorder.send("stop");
    kill(held, SIGCONT);
    const auto held_to = Clock::now();
    const test::Stretch held_back_for_it{held_from - test::kHeldBackBefore, held_to + test::kHeldBackBefore};
    if (c.then) {
      std::this_thread::sleep_for(*c.then);
      recorder.send("stop");
    }
    const auto stopped = recorder.effect("stop");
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
    // Every click from just after a side's stream joined its source to the stop is in place (a click the server never
    // played while it was held is none the reference heard), and nothing else.
    const auto side = [&](const char* name, const auto& clicks, const std::vector<float>& channel,
                          Clock::time_point joined) {
      const auto uncounted = [&](long n) {
        return clicks.at(n) < joined || clicks.at(n) + test::kClickLength > stopped.from;
      };
      // Where the server's devices lost time while the recorder was held (PipeWire's null devices
      // drop the time its graph stood still, on a busy machine), nothing the recorder reads after the
      // hold tells where in the audio held for it: the clicks it read then stand within as much more.
      const auto lost = c.held == Held::Recorder
                            ? test::time_lost(clicks, held_back_for_it.from, held_back_for_it.to)
                            : Clock::duration{};
      const auto held_back = [&](long n) {
        return lost > Clock::duration{} && clicks.at(n) >= held_back_for_it.from && clicks.at(n) <= held_back_for_it.to;
      };
      const auto placement = test::check_placement(clicks, channel, wav.rate, {{started.from, stopped.to}}, 0.010,
                                                   [&](long n) { return uncounted(n) || held_back(n); });
      EXPECT_TRUE(placement.holds_all()) << name << ": " << placement.describe();
      std::size_t expected = placement.expected.size();
      if (lost > Clock::duration{}) {
        const auto backlog =
            test::check_placement(clicks, channel, wav.rate, {{started.from, stopped.to}}, 0.010 + test::seconds(lost),
                                  [&](long n) { return uncounted(n) || !held_back(n); });
        EXPECT_TRUE(backlog.holds_all()) << name << ", held back: " << backlog.describe();
        expected += backlog.expected.size();
        std::printf("%s, %s: the server's devices lost %.1f ms while the recorder was held; the %zu clicks of the hold, "
                    "judged within that and 10 ms: %s\n",
                    c.name, name, test::seconds(lost) * 1000, backlog.expected.size(), backlog.describe().c_str());
      }
      EXPECT_GE(expected, 20u) << name;
      // Where the side's last sound ends, against the stop's sending (the start's instant is known to
      // within how long the start took).
      std::size_t last = channel.size();
      while (last > 0 && std::fabs(channel[last - 1]) < test::kOnsetLevel) --last;
      std::printf("%s, %s: %s; the last sound ends %.1f ms before the stop\n", c.name, name,
                  placement.describe().c_str(),
                  (test::seconds(stopped.from - started.from) - static_cast<double>(last) / wav.rate) * 1000);
    };
    side("microphone", heard->microphone, wav.channels[0], *microphone_joined);
    side("output", heard->output, wav.channels[1], *output_joined);
    std::printf("%s: the stem is %.1f ms longer than from the start to the stop's sending (the stop took %.1f ms)\n",
                c.name, (length - test::seconds(stopped.from - started.from)) * 1000,
                test::seconds(stopped.to - stopped.from) * 1000);
  }
}

}  // namespace
}  // namespace orvel::recording
