// A minute's pause mid-recording, with clicks into the microphone and the output throughout: the
// recorder (recording_probe, a process of its own, whose memory the test reads) lets go of what it
// captured during the pause, so its peak memory stays within 16 MiB of what it was before, and
// every click either side heard outside the pause stands in the stem at its instant.
#include "clicking_devices.h"
#include "recorder_harness.h"
#include "recorder_process.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPause = 60s;
constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kAllowedGrowth = 16 * kMiB;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

TEST(PauseMemory, a_minute_paused_costs_no_memory_and_every_click_after_it_is_in_place) {
  test::ClickingDevices devices(std::chrono::duration<double>(kPause + 40s).count());
  test::RecorderProcess recorder;
  // The recorder's streams hold what their sources captured from just after they joined them.
  test::RecordStreamWatch streams;
  const auto started = recorder.command("start");
  const auto microphone_joined = streams.joined(recorder.pid(), "mic");
  const auto output_joined = streams.joined(recorder.pid(), "speakers.monitor");
  ASSERT_TRUE(microphone_joined && output_joined);
  const auto recorded_since = [&] { return started.from + std::chrono::duration_cast<Clock::duration>(
                                                              std::chrono::duration<double>(test::stem_seconds(started.stem))); };
  // Both sides in the stem for two seconds before the pause.
  ASSERT_TRUE(test::wait_until([&] { return recorded_since() > std::max(*microphone_joined, *output_joined) + 2s; }));

  const auto before = recorder.memory();
  const auto paused = recorder.command("pause");
  std::this_thread::sleep_for(kPause);
  const auto resumed = recorder.command("resume");
  // Three seconds after the resume in the stem: whatever the pause left queued has met the mix.
  const double running_before = test::seconds(paused.to - started.from);
  ASSERT_TRUE(test::wait_until([&] { return test::stem_seconds(started.stem) > running_before + 3; }));
  const auto after = recorder.memory();
  const auto stopped = recorder.command("stop");
  ASSERT_TRUE(recorder.exited());

  std::printf("peak memory %.1f MiB before the pause, %.1f MiB after it (%+.1f MiB); resident %.1f -> %.1f MiB\n",
              mib(before.peak), mib(after.peak), mib(after.peak) - mib(before.peak), mib(before.resident),
              mib(after.resident));
  EXPECT_LE(after.peak, before.peak + kAllowedGrowth)
      << "peak memory " << mib(before.peak) << " MiB before the pause, " << mib(after.peak) << " MiB after it";

  for (const auto* reference : {&devices.heard_by_microphone, &devices.heard_by_output}) {
    ASSERT_TRUE(test::wait_until([&] { return test::heard_after(*reference, stopped.to); }));
  }
  const auto heard = test::heard_clicks(devices);
  if (!heard) return;  // a click track's count broke: told on stderr
  const test::StemAudio wav = test::read_stem_audio(started.stem);
  ASSERT_GT(wav.rate, 0u);
  // The instants the pause and the resume took effect, as the recorder counted them, and the one
  // the stem's first frame stands for: the place where the stem joins the resume's audio to the
  // pause's, to the frame.
  ASSERT_TRUE(paused.counted && resumed.counted && paused.count_from);
  const std::vector<test::Stretch> stretches = {{*paused.count_from, paused.counted->from},
                                                {resumed.counted->to, stopped.to}};
  const auto side = [&](const char* name, const auto& clicks, const std::vector<float>& channel,
                        Clock::time_point joined) {
    const auto placement = test::check_placement(clicks, channel, wav.rate, stretches, 0.010, [&](long n) {
      const auto at = clicks.at(n);
      return at < joined || test::may_cut(*paused.counted, at) || test::may_cut(*resumed.counted, at) ||
             at + test::kClickLength > stopped.from;
    });
    EXPECT_TRUE(placement.holds_all()) << name << ": " << placement.describe();
    const auto after_resume = std::count_if(placement.expected.begin(), placement.expected.end(),
                                            [&](long n) { return clicks.at(n) >= resumed.to; });
    EXPECT_GE(after_resume, 8) << name;
    std::printf("%s: %s; %ld clicks after the resume\n", name, placement.describe().c_str(),
                static_cast<long>(after_resume));
  };
  side("microphone", heard->microphone, wav.channels[0], *microphone_joined);
  side("output", heard->output, wav.channels[1], *output_joined);
}

}  // namespace
}  // namespace orvel::recording
