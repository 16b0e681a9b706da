// The recorder of bench/recording_soak.sh: records the test server's microphone and the loopback
// of one of two outputs for SECONDS while the devices churn, then reports what the recording kept.
//   recording_soak_probe SECONDS OUTPUT_A OUTPUT_B
// Every 60 s the microphone's module is unloaded and loaded again 2 s later; every 90 s the
// recorded output is swapped, as the page does when the user picks another one. Like the page,
// it re-reads the devices and reconciles the recording each second.
// Prints (standard output): the stem's duration against the wall clock, each silent stretch of
// either channel longer than 200 ms with the churn it follows, how much of each channel is audio
// and how much silence, when the first audio reached the disk and how long the stop took, resident
// memory and open descriptors after the start and before the stop, and every notice the page was
// sent.
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recordings_folder.h"
#include "audio/recording/wav_reader.h"
#include "core/allocator.h"
#include "recorder_harness.h"
#include "support/pulse_fixture.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The allocator's view, to tell live data from freed memory that it keeps: bytes in use, free
// bytes held in its arenas, and bytes in separately mapped blocks.
struct HeapKib {
  long in_use = 0, held_free = 0, mapped = 0;
};

HeapKib heap_kib() {
  const struct mallinfo2 info = mallinfo2();
  return {static_cast<long>(info.uordblks / 1024), static_cast<long>(info.fordblks / 1024),
          static_cast<long>(info.hblkhd / 1024)};
}

long open_descriptors() {
  long count = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the iterator's own
}

// The microphone of the test services: its module's index and arguments, to load it again.
std::pair<std::string, std::string> microphone_module() {
  std::istringstream lines(test::pactl({"list", "short", "modules"}));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index, name;
    std::getline(fields, index, '\t');
    std::getline(fields, name, '\t');
    std::string arguments;
    std::getline(fields, arguments, '\t');
    if (name == "module-remap-source" && arguments.find("source_name=mic ") != std::string::npos)
      return {index, arguments};
  }
  throw std::runtime_error("no microphone module");
}

int fail(const std::string& what, const shell::InvokeResult& answer) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), answer ? answer->dump().c_str() : answer.error().dump().c_str());
  return 1;
}

constexpr double kSwitchWindowSeconds = 3.0;

struct Churn {
  double at;  // seconds since the start
  double stem_at;  // seconds of stem written by then: gaps are placed in stem time
  std::string what;
};

// Silent stretches (|x| < 0.02) longer than 200 ms in one channel of the stem, each with the last
// churn of the channel's own device (churns named from `device`) and whether it began within
// that churn's switch window.
void report_gaps(const std::vector<float>& channel, std::uint32_t rate, const char* name, std::string_view device,
                 const std::vector<Churn>& churns) {
  std::size_t run = 0;
  int gaps = 0;
  const auto report = [&](std::size_t end) {
    const double start = static_cast<double>(end - run) / rate, length = static_cast<double>(run) / rate;
    const Churn* last = nullptr;
    for (const auto& churn : churns) {
      if (churn.what.starts_with(device) && churn.stem_at <= start + 0.05) last = &churn;
    }
    // The switch window: the device away (2-3 s), then up to the probe's next reconcile (1 s) and
    // the new stream's start. A gap that begins later is no part of the switch.
    const double since_churn = last ? start - last->stem_at : 0;
    const std::string after =
        last ? fmt::format("{} at {:.1f} s, {:.1f} s before{}", last->what, last->at, since_churn,
                           since_churn > kSwitchWindowSeconds ? ": outside its switch window" : "")
             : "no churn";
    std::printf("gap %s at %.2f s for %.3f s (last churn: %s)\n", name, start, length, after.c_str());
    ++gaps;
  };
  for (std::size_t i = 0; i < channel.size(); ++i) {
    if (std::fabs(channel[i]) < 0.02f) {
      ++run;
      continue;
    }
    if (run > rate / 5) report(i);
    run = 0;
  }
  if (run > rate / 5) report(channel.size());
  std::printf("gaps %s %d\n", name, gaps);
}

// How the channel's length splits into the device's audio and silence (stretches of 10 ms or more:
// the tones cross zero far faster), so the stem's length can be set against the wall clock.
void report_content(const std::vector<float>& channel, std::uint32_t rate, const char* name) {
  std::size_t run = 0, silent = 0, stretches = 0;
  const auto end_run = [&] {
    if (run >= rate / 100) {
      silent += run;
      ++stretches;
    }
    run = 0;
  };
  for (float sample : channel) {
    if (std::fabs(sample) < 0.02f) ++run;
    else end_run();
  }
  end_run();
  std::printf("content %s audio %.3f s silent %.3f s in %zu stretches\n", name,
              static_cast<double>(channel.size() - silent) / rate, static_cast<double>(silent) / rate, stretches);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: recording_soak_probe SECONDS OUTPUT_A OUTPUT_B\n");
    return 2;
  }
  core::give_large_blocks_back_when_freed();  // as the program does at start-up
  const double seconds = std::atof(argv[1]);
  const std::string outputs[2] = {argv[2], argv[3]};
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  recording::set_post_processing_launcher([](recording::PostProcessingJob) {});
  const auto select_output = [&](const std::string& id) {
    auto selected = test::invoke(app, "set_selected_device", {{"deviceId", id}, {"deviceType", "output"}});
    if (!selected) fail("set_selected_device " + id, selected);
  };
  select_output(outputs[0]);

  const auto started_at = Clock::now();
  if (auto started = test::invoke(app, "start_recording"); !started) return fail("start_recording", started);
  auto status = test::invoke(app, "status_recording");
  if (!status) return fail("status_recording", status);
  const std::string stem = (*status)["filename"];
  const auto stem_path = recording::recordings_folder().value() / (stem + ".wav");
  // Seconds of stem on disk (16-bit stereo at 48000 Hz after a 44-byte header; the writer's
  // buffer of 8 KiB is 43 ms).
  const auto stem_seconds_now = [&] {
    std::error_code ignored;
    const auto bytes = static_cast<double>(fs::file_size(stem_path, ignored));
    return std::max(0.0, (bytes - 44) / (4.0 * 48000));
  };
  // When the first mixed audio reached the disk (the writer's 8 KiB buffer is 43 ms of it).
  double first_stem_at = -1;
  while (Clock::now() < started_at + 2s) {
    if (first_stem_at < 0 && stem_seconds_now() > 0) {
      first_stem_at = std::chrono::duration<double>(Clock::now() - started_at).count();
    }
    std::this_thread::sleep_for(5ms);
  }
  const long rss_start = resident_kib(), fds_start = open_descriptors();
  const HeapKib heap_start = heap_kib();

  std::vector<Churn> churns;
  std::vector<std::string> notices;
  auto [mic_index, mic_arguments] = microphone_module();
  int output = 0;
  double mic_back_at = -1;
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - started_at).count(); };
  for (int tick = 1; since() < seconds; ++tick) {
    std::this_thread::sleep_until(started_at + tick * 1s);
    const double now = since();
    if (tick % 60 == 0) {
      test::pactl({"unload-module", mic_index});
      churns.push_back({now, stem_seconds_now(), "microphone unloaded"});
      mic_back_at = now + 2;
    }
    if (mic_back_at > 0 && now >= mic_back_at) {
      mic_index = test::pactl({"load-module", "module-remap-source", mic_arguments});
      while (!mic_index.empty() && std::isspace(static_cast<unsigned char>(mic_index.back()))) mic_index.pop_back();
      churns.push_back({now, stem_seconds_now(), "microphone loaded"});
      mic_back_at = -1;
    }
    if (tick % 90 == 0) {
      output = 1 - output;
      select_output(outputs[output]);
      churns.push_back({now, stem_seconds_now(), "output swapped to " + outputs[output]});
    }
    // The page's answer to a device change: re-read the list, then the recording follows it.
    (void)test::invoke(app, "refresh_audio_devices");
    (void)test::invoke(app, "reconcile_active_recording_devices");
    for (const auto& event : app.events_named("send-error")) {
      notices.push_back(fmt::format("{:.1f} s {}", now, event.payload.dump()));
    }
    app.clear_events();  // the application hands events to its window and keeps none
  }
  const long rss_end = resident_kib(), fds_end = open_descriptors();
  const HeapKib heap_end = heap_kib();
  const double stop_called = since();
  if (auto stopped = test::invoke(app, "stop_recording"); !stopped) return fail("stop_recording", stopped);
  const double wall = since();

  auto folder = recording::recordings_folder();
  auto reader = recording::WavReader::open(*folder / (stem + ".wav"), recording::kPassBufferBytes);
  if (!reader) {
    std::fprintf(stderr, "stem: %s\n", reader.error().c_str());
    return 1;
  }
  std::vector<float> channels[2];
  std::string error;
  for (;;) {
    auto sample = reader->read_sample();
    if (!sample) {
      error = sample.error();
      break;
    }
    if (!*sample) break;
    auto& channel = channels[channels[0].size() > channels[1].size() ? 1 : 0];
    channel.push_back(**sample / 32768.0f);
  }
  const std::uint32_t rate = reader->sample_rate();
  const double stem_seconds = static_cast<double>(channels[1].size()) / rate;
  std::printf("wall_seconds %.3f stem_seconds %.3f stem_error \"%s\"\n", wall, stem_seconds, error.c_str());
  std::printf("first stem data at %.3f s, stop called at %.3f s and done at %.3f s\n", first_stem_at, stop_called, wall);
  std::printf("rss_kib start %ld end %ld growth %ld\n", rss_start, rss_end, rss_end - rss_start);
  std::printf("fds start %ld end %ld growth %ld\n", fds_start, fds_end, fds_end - fds_start);
  std::printf("heap_kib start in_use %ld held_free %ld mapped %ld end in_use %ld held_free %ld mapped %ld\n",
              heap_start.in_use, heap_start.held_free, heap_start.mapped, heap_end.in_use, heap_end.held_free,
              heap_end.mapped);
  for (const auto& churn : churns) std::printf("churn %.1f s (stem %.1f s) %s\n", churn.at, churn.stem_at, churn.what.c_str());
  report_gaps(channels[0], rate, "microphone", "microphone", churns);
  report_gaps(channels[1], rate, "loopback", "output", churns);
  report_content(channels[0], rate, "microphone");
  report_content(channels[1], rate, "loopback");
  for (const auto& notice : notices) std::printf("notice %s\n", notice.c_str());
  std::fflush(stdout);
  _exit(0);
}
