// A recorder process for what a test cannot do to itself.
//   recording_probe until-killed    starts recording the selected devices, prints "recording <stem>"
//                                   and records until the process is killed
//   recording_probe record SECONDS  records SECONDS, stops, and prints the process's CPU time
//                                   over the recording as "cpu_seconds <s> wall_seconds <s>"
// The devices are the test server's defaults (a microphone and the loopback of an output).
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "recorder_harness.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace orvel;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int fail(const std::string& what, const shell::InvokeResult& answer) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), answer ? answer->dump().c_str() : answer.error().dump().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "until-killed" && !(mode == "record" && argc > 2)) {
    std::fprintf(stderr, "usage: recording_probe until-killed | record SECONDS\n");
    return 2;
  }
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  // The measurement is of recording, not of the encoding that follows it.
  recording::set_post_processing_launcher([](recording::PostProcessingJob) {});

  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  if (auto started = test::invoke(app, "start_recording"); !started || !started->is_null()) {
    return fail("start_recording", started);
  }
  auto status = test::invoke(app, "status_recording");
  if (!status) return fail("status_recording", status);

  if (mode == "until-killed") {
    std::printf("recording %s\n", (*status)["filename"].get<std::string>().c_str());
    std::fflush(stdout);
    for (;;) pause();
  }

  std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
  if (auto stopped = test::invoke(app, "stop_recording"); !stopped || !stopped->is_null()) {
    return fail("stop_recording", stopped);
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  std::printf("cpu_seconds %.3f wall_seconds %.3f\n", cpu_seconds() - cpu_before, wall.count());
  std::fflush(stdout);
  _exit(0);  // as the application leaves: nothing is released at exit
}
