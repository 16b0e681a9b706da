// The driver of bench/recording_loss.sh: RECORDINGS recordings of SECONDS each of a microphone
// that plays a click track, and of an output that plays it too (OUTPUT "playing") or plays nothing
// (OUTPUT "idle"), each side by side with parecord on the microphone, started the moment the start
// command is sent and stopped the moment the recorder is told to stop. For each recording prints
//   recording N ours_ms LOST parecord_ms LOST ours_start_ms START parecord_start_ms START
//     ours_missing CLICKS parecord_missing CLICKS
// (on one line) where LOST is the recording time the file does not cover (start, stop and gaps,
// from the clicks and the file's first sound), START the time from the start command being sent
// to the file's first audio of the microphone, and CLICKS the clicks heard by the device in the
// recording's time that the file lacks. A recording whose reference lost count of the clicks is
// printed as "void N: ..." and replaced, up to as many as RECORDINGS.
//   recording_loss_probe OUTPUT MICROPHONE MICROPHONE_FEED_SINK OUTPUT_SINK RECORDINGS SECONDS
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
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// Seconds from the start to the first sound of the file (at `rate`) on the reference's clock: the
// audio the file lacks at its start. A file that covers from before the start lost nothing.
double lost_at_start(const test::ClickCoverage& coverage, const std::vector<float>& file, std::uint32_t rate,
                     double recorded) {
  const auto sound = test::first_sound_at(file, rate);
  if (!coverage.begins || !sound) return recorded;
  return std::max(*coverage.begins + *sound, 0.0);
}

// The recording time the file does not cover, as the clicks tell it, with its start taken from the
// file's first sound: silence ahead of it is lost whether or not it hides a click (the clicks
// count one hidden there as a gap of a whole interval, which is taken back).
double lost_overall(const test::ClickCoverage& coverage, const std::map<long, Clock::time_point>& reference,
                    Clock::time_point started, double lost_start) {
  if (!coverage.begins) return coverage.lost_seconds;
  double lost = coverage.lost_seconds - std::max(*coverage.begins, 0.0) + lost_start;
  for (long n : coverage.missing) {
    const double at = std::chrono::duration<double>(reference.at(n) - started).count();
    if (at > *coverage.begins && at < lost_start) lost -= std::chrono::duration<double>(test::kClickInterval).count();
  }
  return lost;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || (std::strcmp(argv[1], "playing") != 0 && std::strcmp(argv[1], "idle") != 0)) {
    std::fprintf(stderr, "usage: recording_loss_probe playing|idle MICROPHONE FEED_SINK OUTPUT_SINK RECORDINGS SECONDS\n");
    return 2;
  }
  const bool output_plays = std::strcmp(argv[1], "playing") == 0;
  const std::string microphone = argv[2], feed = argv[3], output = argv[4];
  const int recordings = std::atoi(argv[5]);
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::atof(argv[6])));
  (void)logs::init_logging();
  recording::set_post_processing_launcher([](recording::PostProcessingJob) {});
  const auto scratch = test::make_temp_dir("loss");

  // One application for every recording, as a user records call after call.
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  if (test::invoke(app, "set_selected_device", {{"deviceId", microphone}, {"deviceType", "input"}}) != shell::Json() ||
      test::invoke(app, "set_selected_device", {{"deviceId", output}, {"deviceType", "output"}}) != shell::Json()) {
    return fail("cannot select the devices");
  }
  for (int n = 1, measured = 0; measured < recordings; ++n) {
    if (n > 2 * recordings) return fail("too many recordings void");
    auto track = test::click_track(std::chrono::duration<double>(length).count() + 15, test::kTestRate);
    test::add_hum(track);
    test::ClickReference heard(microphone);
    test::SoundPlayer into_microphone(feed, track);
    std::optional<test::SoundPlayer> into_output;
    if (output_plays) into_output.emplace(output, track);
    if (!test::wait_until([&] { return test::heard_after(heard, Clock::now() - 1s); })) return fail("no clicks heard");

    // Both from the instant the start is sent, not from its answer. parecord is started on a
    // thread of its own: its spawn blocks the spawning thread until it runs, and would delay the
    // command.
    const auto peer_file = scratch / ("parecord-" + std::to_string(n) + ".f32");
    const auto started = Clock::now();
    test::Tool peer;
    std::jthread spawning([&] {
      peer = test::start_tool({"parecord", "--raw", "--device=" + microphone, "--format=float32le",
                               "--rate=" + std::to_string(test::kTestRate), "--channels=1", peer_file.string()},
                              false);
    });
    const auto answer = test::invoke(app, "start_recording");
    spawning.join();
    if (!answer || !answer->is_null()) return fail("start failed");
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    std::this_thread::sleep_until(started + length);
    const auto stopped = Clock::now();
    kill(peer.pid, SIGINT);
    if (auto answer = test::invoke(app, "stop_recording"); !answer || !answer->is_null()) return fail("stop failed");
    test::wait_tool(peer.pid);
    if (!test::wait_until([&] { return test::heard_after(heard, stopped + 500ms); })) return fail("the reference fell silent");

    const auto numbered = test::counted_clicks(heard);
    if (!numbered) {
      std::printf("void %d: the reference lost count of the clicks\n", n);
      continue;
    }
    const auto& reference = *numbered;
    const auto stem_audio = test::read_stem_audio(stem);
    const auto peer_audio = read_floats(peer_file);
    const auto ours = test::click_coverage(reference, stem_audio.channels[0], stem_audio.rate, started, stopped);
    const auto theirs = test::click_coverage(reference, peer_audio, test::kTestRate, started, stopped);
    const double recorded = std::chrono::duration<double>(stopped - started).count();
    const double ours_start = lost_at_start(ours, stem_audio.channels[0], stem_audio.rate, recorded);
    const double theirs_start = lost_at_start(theirs, peer_audio, test::kTestRate, recorded);
    ++measured;
    std::printf("recording %d ours_ms %.0f parecord_ms %.0f ours_start_ms %.0f parecord_start_ms %.0f "
                "ours_missing %zu parecord_missing %zu\n",
                n, lost_overall(ours, reference, started, ours_start) * 1000,
                lost_overall(theirs, reference, started, theirs_start) * 1000, ours_start * 1000, theirs_start * 1000,
                ours.missing.size(), theirs.missing.size());
    std::fflush(stdout);
    app.clear_events();
  }
  std::filesystem::remove_all(scratch);
  _exit(0);  // as the application leaves: nothing is released at exit
}
