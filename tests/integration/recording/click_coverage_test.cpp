// Every word is kept: a click track plays into the microphone (and, in one case, the output) from
// before the start to after the stop while every core is busy, and the stem holds every click that
// reached a device between the moment start_recording answered and the stop, and is as long as the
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

TEST_F(ClickCoverage, every_click_from_the_start_to_the_stop_is_kept_on_a_busy_machine) {
  for (const bool output_plays : {true, false}) {
    SCOPED_TRACE(output_plays ? "clicks on the microphone and the output" : "clicks on the microphone, output idle");
    test::PrivatePulse pulse;
    test::FedMicrophone microphone;
    const auto track = test::click_track(40, test::kTestRate);
    test::ClickReference heard_by_microphone("mic");
    std::optional<test::ClickReference> heard_by_output;
    if (output_plays) heard_by_output.emplace("speakers.monitor");
    test::SoundPlayer into_microphone("mic_feed", track);
    std::optional<test::SoundPlayer> into_output;
    if (output_plays) into_output.emplace("speakers", track);
    ASSERT_TRUE(test::wait_until([&] { return heard_after(heard_by_microphone, Clock::now(), -2s); }));

    shell::HeadlessApp app;
    test::prepare_recorder(app);
    BusyCores busy;
    ASSERT_EQ(test::invoke(app, "start_recording"), Json(nullptr));
    const auto started = Clock::now();
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    std::this_thread::sleep_until(started + 6s);
    const double elapsed = test::invoke(app, "status_recording").value()["elapsedMs"].get<double>() / 1000;
    const auto stopped = Clock::now();
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));

    ASSERT_TRUE(test::wait_until([&] { return heard_after(heard_by_microphone, stopped, 500ms); }));
    const test::StemAudio wav = test::read_stem_audio(stem);
    ASSERT_GT(wav.rate, 0u);
    const double length = static_cast<double>(wav.channels[0].size()) / wav.rate;
    EXPECT_NEAR(length, elapsed, 0.2);
    const auto kept = test::click_coverage(heard_by_microphone.clicks(), wav.channels[0], wav.rate, started, stopped);
    EXPECT_GE(kept.expected.size(), 20u);
    EXPECT_TRUE(kept.missing.empty()) << "microphone: " << kept.describe();
    if (output_plays) {
      ASSERT_TRUE(test::wait_until([&] { return heard_after(*heard_by_output, stopped, 500ms); }));
      const auto looped = test::click_coverage(heard_by_output->clicks(), wav.channels[1], wav.rate, started, stopped);
      EXPECT_TRUE(looped.missing.empty()) << "output: " << looped.describe();
    }
    std::printf("stem %.3f s, elapsed %.3f s; microphone %s\n", length, elapsed, kept.describe().c_str());
  }
}

}  // namespace
}  // namespace orvel::recording
