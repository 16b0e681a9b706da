// What the capture fragment size costs: CPU time of the audio server and of this process per
// second of a 48 kHz stereo loopback capture, for fragments of 5 to 40 ms. Needs the test
// services' PulseAudio (run under scripts/with-test-services); the server's idle cost over the
// same time is measured first and subtracted.
#include "audio/recording/capture_stream.h"
#include "shell/headless_app.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kRun = 5s;
constexpr auto kWarmUp = 1s;  // the server takes a moment to deliver at full rate

// The daemon behind PULSE_SERVER: the pulseaudio whose command line names a file in the socket's
// service folder.
pid_t server_pid() {
  const char* server = std::getenv("PULSE_SERVER");
  if (!server) return -1;
  std::string socket = server;
  if (socket.starts_with("unix:")) socket = socket.substr(5);
  const auto folder = std::filesystem::path(socket).parent_path().parent_path().string();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(file)), {});
    if (cmdline.starts_with("pulseaudio") && cmdline.find(folder) != std::string::npos) {
      return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return -1;
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void capture_fragment(benchmark::State& state) {
  const pid_t pid = server_pid();
  if (pid < 0) {
    state.SkipWithError("no test PulseAudio (run under scripts/with-test-services)");
    return;
  }
  const auto fragment = std::chrono::milliseconds(state.range(0));
  for (auto _ : state) {
    const double idle_start = process_cpu_seconds(pid);
    std::this_thread::sleep_for(kRun);
    const double idle = process_cpu_seconds(pid) - idle_start;

    auto stream = recording::create_capture_stream("speakers", DeviceType::Output, fragment);
    if (!stream) {
      state.SkipWithError("the capture stream could not be created");
      return;
    }
    for (const auto warm = Clock::now() + kWarmUp; Clock::now() < warm;) {
      (void)stream->waker.recv_timeout(50ms);
      while (stream->consumer.pop()) {
      }
    }
    const double server_start = process_cpu_seconds(pid);
    const double self_start = self_cpu_seconds();
    std::size_t chunks = 0;
    const auto deadline = Clock::now() + kRun;
    while (Clock::now() < deadline) {
      (void)stream->waker.recv_timeout(50ms);
      while (stream->consumer.pop()) ++chunks;
    }
    const double server = process_cpu_seconds(pid) - server_start - idle;
    const double self = self_cpu_seconds() - self_start;
    shell::HeadlessApp app;
    (void)recording::stop_capture_stream(app, {"speakers", std::move(stream->stop), std::move(stream->thread),
                                               DeviceType::Output});
    const double seconds = std::chrono::duration<double>(kRun).count();
    state.SetIterationTime(seconds);
    state.counters["server_cpu_ms_per_s"] = server * 1000 / seconds;
    state.counters["client_cpu_ms_per_s"] = self * 1000 / seconds;
    state.counters["chunks_per_s"] = static_cast<double>(chunks) / seconds;
  }
}
BENCHMARK(capture_fragment)->Arg(5)->Arg(10)->Arg(20)->Arg(40)->Iterations(1)->Repetitions(2)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
