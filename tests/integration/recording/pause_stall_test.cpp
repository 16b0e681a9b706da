// A device stalls just before a pause and comes back while the recording is paused: its side of
// the stem is silent from the stall to the pause's place, nothing either side captured during the
// pause is anywhere in the stem, and every click captured outside the pause and the stall stands
// at its instant.
#include "audio/recording/capture_thread.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "clicking_devices.h"
#include "recorder_harness.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <unistd.h>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

test::CommandEffect command(shell::HeadlessApp& app, const char* name) {
  test::CommandEffect effect{Clock::now(), {}};
  EXPECT_EQ(test::invoke(app, name), Json(nullptr)) << name;
  effect.to = Clock::now();
  return effect;
}

class PauseStall : public ::testing::Test {
 protected:
  void SetUp() override { set_post_processing_launcher([](PostProcessingJob) {}); }
  void TearDown() override { set_post_processing_launcher(nullptr); }
};

TEST_F(PauseStall, a_device_that_stalls_before_a_pause_and_returns_during_it_leaves_nothing_of_the_pause) {
  if (test::on_pipewire()) GTEST_SKIP() << test::kNoResumeOnPipeWire;
  struct Case {
    const char* suspend;  // the pactl command
    const char* device;
    std::size_t channel;
  };
  const Case cases[] = {{"suspend-sink", "speakers", 1}, {"suspend-source", "mic", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " stalled");
    test::ClickingDevices devices(40);
    shell::HeadlessApp app;
    test::prepare_recorder(app);
    // The recorder's streams hold what their sources captured from just after they joined them.
    test::RecordStreamWatch streams;
    const auto start = test::start_recording(app);
    ASSERT_TRUE(start);
    const auto& started = *start;
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    const auto microphone_joined = streams.joined(getpid(), "mic");
    const auto output_joined = streams.joined(getpid(), "speakers.monitor");
    ASSERT_TRUE(microphone_joined && output_joined);
    std::this_thread::sleep_until(started.from + 4s);
    const auto suspended = Clock::now();
    test::pactl({c.suspend, c.device, "1"});
    std::this_thread::sleep_until(started.from + 4500ms);
    const auto paused = test::pause_or_resume(app, "pause_recording");
    ASSERT_TRUE(paused);
    std::this_thread::sleep_until(started.from + 5500ms);
    test::pactl({c.suspend, c.device, "0"});
    std::this_thread::sleep_until(started.from + 8s);
    const auto resumed = test::pause_or_resume(app, "resume_recording");
    ASSERT_TRUE(resumed);
    std::this_thread::sleep_until(started.from + 11s);
    const auto stopped = command(app, "stop_recording");

    for (const auto* reference : {&devices.heard_by_microphone, &devices.heard_by_output}) {
      ASSERT_TRUE(test::wait_until([&] { return test::heard_after(*reference, stopped.to); }));
    }
    const auto heard = test::heard_clicks(devices);
    if (!heard) continue;  // a click track's count broke: told on stderr
    const auto& stalled = c.channel == 0 ? devices.heard_by_microphone : devices.heard_by_output;
    const auto silent_from = stalled.silent_from(suspended);
    ASSERT_TRUE(silent_from);
    const test::StemAudio wav = test::read_stem_audio(stem);
    ASSERT_GT(wav.rate, 0u);

    // The stem holds the recording's time before the pause and after the resume, to the frame:
    // its first frame stands for the instant the pause's count began at.
    const auto recorded_from = paused->at - paused->elapsed;
    const std::vector<test::Stretch> stretches = {{recorded_from, paused->at}, {resumed->at, stopped.to}};
    const double length = static_cast<double>(wav.channels[0].size()) / wav.rate;
    const double frame = 1.0 / wav.rate;
    EXPECT_GE(length, test::seconds(paused->elapsed) + test::seconds(stopped.from - resumed->at) - frame);
    EXPECT_LE(length, test::seconds(paused->elapsed) + test::seconds(stopped.to - resumed->at) + frame);
    const double tolerance = 0.010;
    // Only a click sounding at the pause's or the resume's instant is cut by it: within as much as
    // the reference's instants and the stem's places may differ.
    const auto within = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tolerance));
    const test::CommandEffect pause_edge{paused->at - within, paused->at + within},
        resume_edge{resumed->at - within, resumed->at + within};

    // What the server had gathered for a stream when its device was suspended (up to one of the
    // recorder's fragments) reaches it, if at all, only when the device is back: a click the
    // reference heard just before it stopped hearing the device may not be recorded. The other way
    // round, the recorder may get a fragment of the suspension's edge that the reference lost: the
    // start of a click the sink rendered then and played again, whole, after the device came back,
    // where the reference heard it.
    const auto lost_from = *silent_from - recording::kCaptureFragment - test::kClickLength;
    const auto& stalled_clicks = c.channel == 0 ? heard->microphone : heard->output;
    const auto replayed = std::find_if(stalled_clicks.begin(), stalled_clicks.end(),
                                       [&](const auto& click) { return click.second > *silent_from; });
    const auto side = [&](const char* name, std::size_t channel, const auto& clicks,
                          Clock::time_point joined) {
      const auto placement =
          test::check_placement(clicks, wav.channels[channel], wav.rate, stretches, tolerance, [&](long n) {
            const auto at = clicks.at(n);
            const bool at_the_edge = channel == c.channel && ((at >= lost_from && at <= *silent_from) ||
                                                              (replayed != stalled_clicks.end() && n == replayed->first));
            return at < joined || test::may_cut(pause_edge, at) || test::may_cut(resume_edge, at) ||
                   at + test::kClickLength > stopped.from ||
                   at_the_edge;
          });
      std::string missing_where;
      for (long n : placement.missing) {
        missing_where += fmt::format("; click {} reached its device {:.1f} ms after the pause, {:.1f} ms after the resume", n,
                                     test::seconds(clicks.at(n) - paused->at) * 1000,
                                     test::seconds(clicks.at(n) - resumed->at) * 1000);
      }
      EXPECT_TRUE(placement.holds_all()) << name << ": " << placement.describe() << missing_where;
      EXPECT_GE(placement.expected.size(), 20u) << name;
      std::printf("%s stalled, %s: %s\n", c.device, name, placement.describe().c_str());
    };
    side("microphone", 0, heard->microphone, *microphone_joined);
    side("output", 1, heard->output, *output_joined);

    // The stalled side is silent from where its audio stopped (the reference may have missed up to
    // one of its own fragments of it, and a click may have begun there) to the pause's place, or to
    // where its device was back if that came first (a pause held up by a busy machine), each within
    // as much as a place in the stem may stand off.
    const auto& channel = wav.channels[c.channel];
    const auto place = [&](Clock::time_point at, Clock::time_point first_frame) {
      return std::min(channel.size(), static_cast<std::size_t>(std::max(0.0, test::seconds(at - first_frame)) * wav.rate));
    };
    const auto quiet_from = place(*silent_from + test::kReferenceFragment + test::kClickLength + within, recorded_from);
    const auto back = replayed != stalled_clicks.end() ? std::min(replayed->second, paused->at) : paused->at;
    const auto quiet_to = place(back - within, recorded_from);
    // On a loaded machine the suspension can take effect as late as the pause: nothing to hear then.
    if (quiet_from >= quiet_to) {
      std::printf("%s stalled: the suspension took effect only at the pause\n", c.device);
      continue;
    }
    const auto loudest = std::max_element(channel.begin() + static_cast<std::ptrdiff_t>(quiet_from),
                                          channel.begin() + static_cast<std::ptrdiff_t>(quiet_to),
                                          [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_LT(std::fabs(*loudest), test::kOnsetLevel)
        << "sound " << static_cast<double>(loudest - channel.begin()) / wav.rate << " s into the stem, between the stall at "
        << static_cast<double>(quiet_from) / wav.rate << " s and the pause or the device's return at "
        << static_cast<double>(quiet_to) / wav.rate << " s (the pause at " << test::seconds(paused->elapsed) << " s)";
  }
}

}  // namespace
}  // namespace orvel::recording
