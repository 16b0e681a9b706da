// A recorder process for what a test cannot do to itself.
//   recording_probe until-killed    starts recording the selected devices, prints "recording <stem>"
//                                   and records until the process is killed
//   recording_probe commands        prints "ready", then takes "start", "pause", "resume" and "stop"
//                                   on standard input, one a line, and answers each with
//                                   "<command> <from> <to>" (the start also with " <stem>", a
//                                   pause and a resume with " <at> <count-from>": the instant their
//                                   answer tells, and that less the elapsed time it tells): the
//                                   steady-clock nanoseconds between which it took effect; ends
//                                   after the stop. A test can hold it or read its memory in between.
//   recording_probe record SECONDS  records a second to settle, then SECONDS, stops, and prints
//                                   the process's CPU time over those SECONDS and over the whole
//                                   recording (start and stop included) as
//                                   "steady_cpu_seconds <s> steady_wall_seconds <s>
//                                   cpu_seconds <s> wall_seconds <s>" (each thread's share over
//                                   those SECONDS on standard error)
// The devices are the test server's defaults (a microphone and the loopback of an output).
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "core/allocator.h"
#include "logs/startup.h"
#include "recorder_harness.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

// Each thread's CPU time so far, to the nanosecond, by thread id.
std::map<std::string, double> thread_times() {
  std::map<std::string, double> times;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "schedstat");
    double nanoseconds = 0;
    if (in >> nanoseconds) times[task.path().filename().string()] = nanoseconds / 1e9;
  }
  return times;
}

int fail(const std::string& what, const shell::InvokeResult& answer) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), answer ? answer->dump().c_str() : answer.error().dump().c_str());
  return 1;
}

long long nanoseconds(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

int run_commands(shell::HeadlessApp& app) {
  using Clock = std::chrono::steady_clock;
  // The headless shell keeps every event it is given (the spectrum's, many a second), where the
  // application's window keeps none: dropped each second, they stay out of the memory a test reads.
  std::jthread dropping_events([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      app.clear_events();
    }
  });
  std::printf("ready\n");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line != "start" && line != "pause" && line != "resume" && line != "stop") return 2;
    std::string rest;
    test::CommandEffect effect;
    if (line == "start") {
      const auto started = test::start_recording(app);
      if (!started) return 1;
      effect = *started;
      rest = " " + test::invoke(app, "status_recording").value()["filename"].get<std::string>();
    } else if (line == "pause" || line == "resume") {
      effect.from = Clock::now();
      const auto done = test::pause_or_resume(app, line + "_recording");
      effect.to = Clock::now();
      if (!done) return 1;
      rest = " " + std::to_string(nanoseconds(done->at)) + " " + std::to_string(nanoseconds(done->at - done->elapsed));
    } else {
      effect.from = Clock::now();
      auto answer = test::invoke(app, line + "_recording");
      effect.to = Clock::now();
      // A stop answers nothing.
      if (!answer || !answer->is_null()) return fail(line, answer);
    }
    std::printf("%s %lld %lld%s\n", line.c_str(), nanoseconds(effect.from), nanoseconds(effect.to), rest.c_str());
    std::fflush(stdout);
    if (line == "stop") _exit(0);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "until-killed" && mode != "commands" && !(mode == "record" && argc > 2)) {
    std::fprintf(stderr, "usage: recording_probe until-killed | commands | record SECONDS\n");
    return 2;
  }
  core::give_large_blocks_back_when_freed();  // as the application's allocator works
  (void)logs::init_logging();                 // as the application logs: to its log file, with its filter
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  // The measurement is of recording, not of the encoding that follows it.
  recording::set_post_processing_launcher([](recording::PostProcessingJob) {});
  if (mode == "commands") return run_commands(app);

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

  // The headless shell keeps every event it is given, for tests to read; the application hands
  // them to its window and keeps none. Dropping them each second keeps that log's growth out of
  // the measurement.
  auto record_until = [&](std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
      app.clear_events();
    }
  };
  // The steady figure leaves out the start of the recording (its streams, files and notices).
  record_until(wall_before + std::chrono::seconds(1));
  const auto threads_before = thread_times();
  const double steady_cpu_before = cpu_seconds();
  const auto steady_wall_before = std::chrono::steady_clock::now();
  record_until(steady_wall_before + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(std::atof(argv[2]))));
  const double steady_cpu = cpu_seconds() - steady_cpu_before;
  const std::chrono::duration<double> steady_wall = std::chrono::steady_clock::now() - steady_wall_before;
  for (const auto& [thread, seconds] : thread_times()) {
    auto before = threads_before.find(thread);
    std::fprintf(stderr, "thread %s cpu_seconds %.3f\n", thread.c_str(),
                 seconds - (before == threads_before.end() ? 0.0 : before->second));
  }
  if (auto stopped = test::invoke(app, "stop_recording"); !stopped || !stopped->is_null()) {
    return fail("stop_recording", stopped);
  }
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  std::printf("steady_cpu_seconds %.4f steady_wall_seconds %.3f cpu_seconds %.4f wall_seconds %.3f\n", steady_cpu,
              steady_wall.count(), cpu_seconds() - cpu_before, wall.count());
  std::fflush(stdout);
  _exit(0);  // as the application leaves: nothing is released at exit
}
