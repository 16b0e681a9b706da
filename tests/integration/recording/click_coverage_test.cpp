// Every word is kept: a click track plays into the microphone (and, in one case, the output) from
// before the start to after the stop while every core is busy, and the stem holds every click that
// reached a device from 100 ms after start_recording was sent to the stop, and is as long as the
// recording. With nothing playing on the output, its monitor delivers its first data late; the
// microphone must not wait for it.
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "support/click_track.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

// The test's own load: one spinning thread per core, as `stress-ng --cpu $(nproc)` would run.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        volatile std::uint64_t spins = 0;
        while (!stop_.load(std::memory_order_relaxed)) spins = spins + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Whether the reference has heard a click at least `margin` after `instant`.
bool heard_after(const test::ClickReference& reference, Clock::time_point instant, Clock::duration margin) {
  auto clicks = reference.clicks();
  return !clicks.empty() && clicks.rbegin()->second > instant + margin;
}

class ClickCoverage : public ::testing::Test {
 protected:
  void SetUp() override { set_post_processing_launcher([](PostProcessingJob) {}); }
  void TearDown() override { set_post_processing_launcher(nullptr); }
};

// How many clicks of `samples`, from the first on, follow each other a click interval apart with
// the next pitch.
std::size_t unbroken_clicks(const std::vector<float>& samples, std::uint32_t rate) {
  const auto found = test::find_clicks(samples, rate);
  std::size_t run = found.empty() ? 0 : 1;
  while (run < found.size() && std::fabs(found[run].at - found[run - 1].at - 0.25) < 0.03 &&
         found[run].pitch == (found[run - 1].pitch + 1) % test::kClickPitches) {
    ++run;
  }
  return run;
}

TEST_F(ClickCoverage, every_click_from_the_start_to_the_stop_is_kept_on_a_busy_machine) {
  struct Case {
    const char* name;
    bool output_plays;
    // A reference reader on the microphone tells when each click reached it, but keeps its feed
    // rendering in small steps; without one the feed renders in seconds-long blocks, as an idle
    // device does, and the stem is checked for an unbroken run of clicks as long as the recording.
    bool microphone_read;
    // How much of the stem's start may be silent: a feed rendering in blocks has rendered up to two
    // seconds ahead when the recording's stream comes, and that audio is never sent to it.
    double silent_start;
  };
  const std::vector<Case> cases = {
      {"clicks on the microphone and the output", true, true, 0.0},
      {"clicks on the microphone, output idle", false, true, 0.0},
      {"clicks on a microphone only the recorder reads, output idle", false, false, 2.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PrivatePulse pulse;
    test::FedMicrophone microphone;
    const auto track = test::click_track(40, test::kTestRate);
    std::optional<test::ClickReference> heard_by_microphone, heard_by_output;
    if (c.microphone_read) heard_by_microphone.emplace("mic");
    if (c.output_plays) heard_by_output.emplace("speakers.monitor");
    test::SoundPlayer into_microphone("mic_feed", track);
    std::optional<test::SoundPlayer> into_output;
    if (c.output_plays) into_output.emplace("speakers", track);
    if (heard_by_microphone) {
      ASSERT_TRUE(test::wait_until([&] { return heard_after(*heard_by_microphone, Clock::now(), -2s); }));
    }

    shell::HeadlessApp app;
    test::prepare_recorder(app);
    BusyCores busy;
    const auto started = Clock::now() + 100ms;
    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    std::this_thread::sleep_until(started + 6s);
    const double elapsed = test::invoke(app, "status_recording").value()["elapsedMs"].get<double>() / 1000;
    const auto stopped = Clock::now();
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));

    const test::StemAudio wav = test::read_stem_audio(stem);
    ASSERT_GT(wav.rate, 0u);
    const double length = static_cast<double>(wav.channels[0].size()) / wav.rate;
    EXPECT_NEAR(length, elapsed, 0.2);
    EXPECT_GE(unbroken_clicks(wav.channels[0], wav.rate), static_cast<std::size_t>((elapsed - c.silent_start) / 0.25) - 1);
    if (heard_by_microphone) {
      ASSERT_TRUE(test::wait_until([&] { return heard_after(*heard_by_microphone, stopped, 500ms); }));
      const auto kept = test::click_coverage(heard_by_microphone->clicks(), wav.channels[0], wav.rate, started, stopped);
      EXPECT_GE(kept.expected.size(), 20u);
      EXPECT_TRUE(kept.missing.empty()) << "microphone: " << kept.describe();
    }
    if (heard_by_output) {
      ASSERT_TRUE(test::wait_until([&] { return heard_after(*heard_by_output, stopped, 500ms); }));
      const auto looped = test::click_coverage(heard_by_output->clicks(), wav.channels[1], wav.rate, started, stopped);
      EXPECT_TRUE(looped.missing.empty()) << "output: " << looped.describe();
    }
  }
}

}  // namespace
}  // namespace orvel::recording
