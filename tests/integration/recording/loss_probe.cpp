// The driver of bench/recording_loss.sh: RECORDINGS recordings of SECONDS each of a microphone and
// an output that both play a click track, each side by side with parecord on the microphone,
// started the moment the recorder answers its start and stopped the moment the recorder is told
// to stop. For each recording prints
//   recording N ours_ms LOST parecord_ms LOST ours_missing CLICKS parecord_missing CLICKS
// where LOST is the recording time the file does not cover (start, stop and gaps, from the
// clicks) and CLICKS the clicks heard by the device in that time that the file lacks.
//   recording_loss_probe MICROPHONE MICROPHONE_FEED_SINK OUTPUT_SINK RECORDINGS SECONDS
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "logs/startup.h"
#include "recorder_harness.h"
#include "support/click_track.h"
#include "support/pulse_fixture.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool heard_after(const test::ClickReference& reference, Clock::time_point instant) {
  auto clicks = reference.clicks();
  return !clicks.empty() && clicks.rbegin()->second > instant;
}

std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: recording_loss_probe MICROPHONE FEED_SINK OUTPUT_SINK RECORDINGS SECONDS\n");
    return 2;
  }
  const std::string microphone = argv[1], feed = argv[2], output = argv[3];
  const int recordings = std::atoi(argv[4]);
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(argv[5])));
  (void)logs::init_logging();
  recording::set_post_processing_launcher([](recording::PostProcessingJob) {});
  const auto scratch = test::make_temp_dir("loss");

  for (int n = 1; n <= recordings; ++n) {
    shell::HeadlessApp app;
    test::prepare_recorder(app);
    if (test::invoke(app, "set_selected_device", {{"deviceId", microphone}, {"deviceType", "input"}}) != shell::Json() ||
        test::invoke(app, "set_selected_device", {{"deviceId", output}, {"deviceType", "output"}}) != shell::Json()) {
      return fail("cannot select the devices");
    }
    const auto track = test::click_track(std::chrono::duration<double>(length).count() + 15, test::kTestRate);
    test::ClickReference heard(microphone);
    test::SoundPlayer into_microphone(feed, track);
    test::SoundPlayer into_output(output, track);
    if (!test::wait_until([&] { return heard_after(heard, Clock::now() - 1s); })) return fail("no clicks heard");

    const auto peer_file = scratch / ("parecord-" + std::to_string(n) + ".f32");
    if (auto answer = test::invoke(app, "start_recording"); !answer || !answer->is_null()) return fail("start failed");
    const auto started = Clock::now();
    const auto peer = test::start_tool({"parecord", "--raw", "--device=" + microphone, "--format=float32le",
                                        "--rate=" + std::to_string(test::kTestRate), "--channels=1", peer_file.string()},
                                       false);
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    std::this_thread::sleep_until(started + length);
    const auto stopped = Clock::now();
    kill(peer.pid, SIGINT);
    if (auto answer = test::invoke(app, "stop_recording"); !answer || !answer->is_null()) return fail("stop failed");
    test::wait_tool(peer.pid);
    if (!test::wait_until([&] { return heard_after(heard, stopped + 500ms); })) return fail("the reference fell silent");

    const auto reference = heard.clicks();
    const auto stem_audio = test::read_stem_audio(stem);
    const auto ours = test::click_coverage(reference, stem_audio.channels[0], stem_audio.rate, started, stopped);
    const auto theirs = test::click_coverage(reference, read_floats(peer_file), test::kTestRate, started, stopped);
    std::printf("recording %d ours_ms %.0f parecord_ms %.0f ours_missing %zu parecord_missing %zu\n", n,
                ours.lost_seconds * 1000, theirs.lost_seconds * 1000, ours.missing.size(), theirs.missing.size());
    std::fflush(stdout);
    app.clear_events();
  }
  std::filesystem::remove_all(scratch);
  _exit(0);  // as the application leaves: nothing is released at exit
}
