// A recorder killed mid-recording leaves a stem that WAV readers still read up to its last
// second: the writer keeps the header's sizes current while the mixer writes.
#include "audio/recording/capture_mix_thread.h"
#include "audio/recording/wav_reader.h"
#include "shell/headless_app.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <thread>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;

// The child: one capture stream fed in real time, 10 ms per chunk, mixed into the stem until the
// process is killed.
[[noreturn]] void record_until_killed(const std::filesystem::path& stem) {
  shell::HeadlessApp app;
  auto [waker_tx, waker_rx] = core::channel<Wake>();
  auto [errors_tx, errors_rx] = core::channel<AudioError>();
  auto [producer, consumer] = core::spsc_ring<SampleChunk>(1000);
  auto [control_tx, control_rx] = core::channel<CaptureControl>();
  std::vector<CaptureStream> streams;
  streams.push_back(create_input_resampler("mic", DeviceType::Input, std::move(waker_rx), std::move(errors_rx),
                                           std::move(consumer), kRate, 1, kRate)
                        .value());
  std::thread feeder([&producer, &waker_tx] {
    std::size_t n = 0;
    for (auto next = std::chrono::steady_clock::now();; next += 10ms) {
      SampleChunk chunk{std::chrono::steady_clock::now(), std::vector<float>(480)};
      for (auto& v : chunk.samples) v = 0.5f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * n++ / kRate);
      (void)producer.push(std::move(chunk));
      (void)waker_tx.send(Wake{});
      std::this_thread::sleep_until(next + 10ms);
    }
  });
  (void)run_capture_loop(app, control_rx, WavWriter::create(stem, {2, kRate}).value(), std::move(streams), kRate, {});
  _exit(1);  // not reached: the loop runs until the process is killed
}

TEST(StemAfterKill, a_recorder_killed_after_3_s_leaves_at_least_2_s_of_readable_audio) {
  const auto stem = test::make_temp_dir("crash") / "stem.wav";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) record_until_killed(stem);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto reader = WavReader::open(stem);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  const double seconds = static_cast<double>(reader->total_samples()) / 2.0 / kRate;
  EXPECT_GE(seconds, 2.0);
  std::uint64_t read = 0;
  while (true) {
    auto sample = reader->read_sample();
    ASSERT_TRUE(sample.has_value()) << sample.error();
    if (!*sample) break;
    ++read;
  }
  EXPECT_EQ(read, reader->total_samples());

  // An independent reader agrees.
  const std::string command = "sox --i -D '" + stem.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ASSERT_EQ(pclose(pipe), 0) << line;
  ASSERT_TRUE(got);
  EXPECT_GE(std::strtod(line, nullptr), 2.0) << line;
}

}  // namespace
}  // namespace orvel::recording
