// A microphone whose clock runs 1,000 ppm fast or slow against the machine's (a USB device's
// crystal): it says 48,000 Hz and delivers 48,048 or 47,952 frames a second. Over two minutes its
// side of the stem follows it smoothly: no click missing, no hole or cut between two clicks, and at
// the end every click still within 10 ms of the instant it was captured, as the output's are.
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "support/click_track.h"
#include "support/pulse_fixture.h"
#include "support/record_stream_watch.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using shell::Json;

Clock::duration duration_of(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// A device with a clock of its own: writes a click track into a pipe source's pipe at
// `frames_per_second` by the machine's clock, a couple of milliseconds at a time, as a device
// delivers what its crystal counted. Where it can, it runs at real-time priority, as an audio
// device's interrupts do not wait for a busy machine.
class PacedWriter {
 public:
  PacedWriter(const std::filesystem::path& pipe, double seconds, std::uint32_t frames_per_second)
      : track_(test::click_track(seconds, frames_per_second)), frames_per_second_(frames_per_second) {
    fd_ = open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("cannot open the pipe source's pipe");
    thread_ = std::thread([this] { write_loop(); });
    // The device's clock starts when its thread runs, at whatever priority it got.
    if (!test::wait_until([&] { return began_.load() != Clock::time_point{}; })) {
      stop_ = true;
      thread_.join();
      close(fd_);
      throw std::runtime_error("the device's writer did not start");
    }
  }
  ~PacedWriter() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  PacedWriter(const PacedWriter&) = delete;
  PacedWriter& operator=(const PacedWriter&) = delete;

  // Every click of the track, numbered as a reference numbers them, with the instant it was due:
  // its place on the device's clock.
  std::map<long, Clock::time_point> clicks() const {
    std::map<long, Clock::time_point> due;
    for (const auto& click : test::find_clicks(track_, frames_per_second_)) {
      due[std::lround(click.at / std::chrono::duration<double>(test::kClickInterval).count())] = began_.load() + duration_of(click.at);
    }
    return due;
  }
  // How much later than its wake-up was due a write was done, at worst, among those done from
  // `from` to `to`.
  Clock::duration worst_lateness(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mutex_);
    Clock::duration worst{};
    for (const auto& [done, late] : late_writes_) {
      if (done >= from && done <= to) worst = std::max(worst, late);
    }
    return worst;
  }
  bool realtime() const { return realtime_; }

 private:
  void write_loop() {
    sched_param priority{};
    priority.sched_priority = 10;
    // Without it the pace is the scheduler's; the lateness tells how well it was kept.
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    const auto began = Clock::now();
    began_ = began;
    std::size_t written = 0;
    for (auto woken_due = began; !stop_ && written < track_.size(); woken_due += 2ms) {
      std::this_thread::sleep_until(woken_due);
      const auto now = Clock::now();
      const auto due = std::min(track_.size(), static_cast<std::size_t>(test::seconds(now - began) * frames_per_second_));
      const auto* bytes = reinterpret_cast<const char*>(track_.data() + written);
      std::size_t left = (due - written) * sizeof(float);
      while (left > 0) {
        const ssize_t n = write(fd_, bytes, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        left -= static_cast<std::size_t>(n);
      }
      written = due;
      // What this write holds was in the pipe that much later than the wake-up it was due at.
      const auto done = Clock::now();
      if (done - woken_due > 1ms) {
        std::lock_guard lock(mutex_);
        late_writes_.emplace_back(done, done - woken_due);
      }
    }
  }

  std::vector<float> track_;
  std::uint32_t frames_per_second_;
  int fd_ = -1;
  std::atomic<Clock::time_point> began_{};
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::pair<Clock::time_point, Clock::duration>> late_writes_;  // those over a millisecond
  std::atomic<bool> realtime_{false};
  std::thread thread_;
};

class ClockDrift : public ::testing::Test {
 protected:
  void SetUp() override { set_post_processing_launcher([](PostProcessingJob) {}); }
  void TearDown() override { set_post_processing_launcher(nullptr); }
};

TEST_F(ClockDrift, a_microphone_whose_clock_drifts_1000_ppm_is_followed_smoothly_without_holes) {
  if (test::on_pipewire()) {
    GTEST_SKIP() << "pipewire-pulse 0.3.65's pipe source takes its pipe at PipeWire's pace, not at the writer's (a "
                    "writer 1000 ppm fast was held 1.9 s back after 90 s): no device with a clock of its own can be "
                    "made of it, so this runs on PulseAudio only";
  }
  struct Case {
    const char* name;
    std::uint32_t frames_per_second;
  };
  const Case cases[] = {{"fast", 48048}, {"slow", 47952}};
  constexpr auto kRecording = 120s;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a microphone ") + c.name + " by 1000 ppm");
    test::PrivatePulse pulse;
    const auto pipe = test::make_temp_dir("drift") / "microphone";
    pulse.remove_microphone();
    test::PulseModule microphone("module-pipe-source", "source_name=mic file=" + pipe.string() +
                                                           " format=float32le rate=48000 channels=1 "
                                                           "source_properties=device.description=Microphone");
    test::pactl({"set-default-source", "mic"});
    // Reads the microphone from before the start, so that the pipe is drained as a device's
    // buffer is whether anyone records it or not.
    const test::Tool listener = test::start_tool({"parec", "--raw", "--device=mic", "--format=float32le", "--channels=1",
                                                  "--rate=48000", "--latency-msec=10"},
                                                 false);
    const std::shared_ptr<void> listening(nullptr, [pid = listener.pid](void*) {
      kill(pid, SIGTERM);
      test::wait_tool(pid);
    });
    // Until someone reads it the source reads nothing from its pipe, which fills and holds the
    // device up.
    ASSERT_TRUE(test::wait_until([] {
      std::istringstream sources(test::pactl({"list", "short", "sources"}));
      for (std::string line; std::getline(sources, line);) {
        if (line.find("\tmic\t") != std::string::npos && line.ends_with("\tRUNNING")) return true;
      }
      return false;
    }));
    const PacedWriter device(pipe, test::seconds(kRecording) + 15, c.frames_per_second);
    test::ClickReference heard_by_output("speakers.monitor");
    test::SoundPlayer into_output("speakers", test::click_track(test::seconds(kRecording) + 15, test::kTestRate));
    ASSERT_TRUE(test::wait_until([&] { return test::heard_after(heard_by_output, Clock::now() - 2s); }));

    shell::HeadlessApp app;
    test::prepare_recorder(app);
    // The recorder's streams hold what their sources captured from just after they joined them.
    test::RecordStreamWatch streams;
    const auto started = test::start_recording(app);
    ASSERT_TRUE(started);
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    const auto microphone_joined = streams.joined(getpid(), "mic");
    const auto output_joined = streams.joined(getpid(), "speakers.monitor");
    ASSERT_TRUE(microphone_joined && output_joined);
    std::this_thread::sleep_until(started->from + kRecording);
    const auto stop_sent = Clock::now();
    ASSERT_EQ(test::invoke(app, "stop_recording"), Json(nullptr));
    const auto stop_answered = Clock::now();
    ASSERT_TRUE(test::wait_until([&] { return test::heard_after(heard_by_output, stop_answered); }));
    const auto output_clicks = test::counted_clicks(heard_by_output);
    if (!output_clicks) continue;  // the output's count broke: told on stderr
    const test::StemAudio wav = test::read_stem_audio(stem);
    ASSERT_GT(wav.rate, 0u);
    const double length = static_cast<double>(wav.channels[0].size()) / wav.rate;
    EXPECT_GE(length, test::seconds(stop_sent - started->to));
    EXPECT_LE(length, test::seconds(stop_answered - started->from));

    const std::vector<test::Stretch> recording = {{started->from, stop_answered}};
    const auto uncounted_before = [&](const auto& clicks, Clock::time_point joined, Clock::time_point from) {
      return [&clicks, joined, from, stop_sent](long n) {
        const auto at = clicks.at(n);
        return at < joined || at < from || at + test::kClickLength > stop_sent;
      };
    };
    const auto output = test::check_placement(*output_clicks, wav.channels[1], wav.rate, recording, 0.010,
                                              uncounted_before(*output_clicks, *output_joined, started->from));
    EXPECT_TRUE(output.holds_all()) << "output: " << output.describe();

    const auto due = device.clicks();
    // Every click is there, none twice: half an interval off is another click's place.
    const auto whole = test::check_placement(due, wav.channels[0], wav.rate, recording,
                                             std::chrono::duration<double>(test::kClickInterval).count() / 2,
                                             uncounted_before(due, *microphone_joined, started->from));
    EXPECT_TRUE(whole.holds_all()) << "microphone: " << whole.describe();
    EXPECT_GE(whole.expected.size(), 400u);
    // At the end, every click within 10 ms of its instant.
    const auto end = test::check_placement(due, wav.channels[0], wav.rate, recording, 0.010,
                                           uncounted_before(due, *microphone_joined, stop_sent - 10s));
    EXPECT_TRUE(end.holds_all()) << "microphone, the last 10 s: " << end.describe();
    // No hole and no cut: from one click to the next the microphone's place moves by no more than
    // the drift can in an interval, plus how finely a click's beginning can be told. Only whole
    // clicks count: one cut at the start is found where the file's audio begins, later than it.
    const std::set<long> counted(whole.expected.begin(), whole.expected.end());
    std::map<long, double> off;
    for (const auto& click : test::place_clicks(due, wav.channels[0], wav.rate, recording)) {
      if (counted.contains(click.n)) off.emplace(click.n, click.off);
    }
    double worst_step = 0;
    long worst_at = -1;
    for (auto it = off.begin(); it != off.end() && std::next(it) != off.end(); ++it) {
      const auto next = std::next(it);
      if (next->first != it->first + 1) continue;
      const double step = std::fabs(next->second - it->second);
      if (step > worst_step) worst_step = step, worst_at = it->first;
    }
    EXPECT_LT(worst_step, 0.002) << "between clicks " << worst_at << " and " << worst_at + 1;
    std::printf("microphone %s by 1000 ppm: %s; last 10 s: %s; the largest step between clicks %.2f ms (after click %ld); "
                "the device's writes during it at worst %.2f ms late%s; output: %s\n",
                c.name, whole.describe().c_str(), end.describe().c_str(), worst_step * 1000, worst_at,
                test::seconds(device.worst_lateness(started->from, stop_answered)) * 1000, device.realtime() ? " at real-time priority" : "",
                output.describe().c_str());
  }
}

}  // namespace
}  // namespace orvel::recording
