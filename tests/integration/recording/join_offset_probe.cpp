// The driver of bench/recording_join_offsets.sh: on a PulseAudio daemon of its own, TAKES
// recordings of a microphone and an output that both play a click track, each channel measured
// against a reference reader on its own source, in one of two scenes:
//   late-output    the output's player starts 2 s into the recording (8 s long);
//   returning-mic  both play throughout; the microphone is unplugged 4 s in and plugged in again
//                  at 9 s (14 s long).
// A click's offset is where the stem holds it, as time from the start command, less when it
// reached its source; the readers of both sources start afresh after the return (a device change
// on the server knocks a running reader off by tens of milliseconds). For each take prints one line:
//   late-output:   take N microphone_ms M output_ms O output_minus_microphone_ms D spread_ms S
//   returning-mic: take N before_ms B after_ms A shift_ms H (microphone ... then ..., output ... then ...)
// where B and A are the microphone's offset less the output's, before the unplug and after the
// return, H = A - B, and S the range of the output's click offsets (a drift shows there). A take
// whose reference lost count of the clicks is printed as "void N".
//   recording_join_offset_probe late-output|returning-mic TAKES
#include "audio/device_watcher.h"
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/stream_reconciliation.h"
#include "logs/startup.h"
#include "private_pulse.h"
#include "recorder_harness.h"
#include "support/click_track.h"
#include "support/pulse_fixture.h"
#include "support/wait.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct HeardClick {
  Clock::time_point at;
  int pitch = 0;
};

// The clicks a source's readers heard. A device change on the server can knock a running reader
// off its count (the clicks after it land a few tens of milliseconds off), so a reader is retired
// before one and a fresh one started after it.
class Readers {
 public:
  explicit Readers(std::string source) : source_(std::move(source)) { start(); }
  void start() { current_ = std::make_unique<test::ClickReference>(source_); }
  // False when the retired reader had lost count.
  bool retire() {
    auto heard = clicks_of(*current_);
    current_.reset();
    if (!heard) return false;
    kept_.insert(kept_.end(), heard->begin(), heard->end());
    return true;
  }
  // None when the running reader lost count.
  std::optional<std::vector<HeardClick>> clicks() const {
    auto heard = current_ ? clicks_of(*current_) : std::optional<std::vector<HeardClick>>(std::vector<HeardClick>());
    if (heard) heard->insert(heard->end(), kept_.begin(), kept_.end());
    return heard;
  }
  bool heard_after(Clock::time_point instant) const { return !current_ || test::heard_after(*current_, instant); }

 private:
  static std::optional<std::vector<HeardClick>> clicks_of(const test::ClickReference& reader) {
    auto counted = test::counted_clicks(reader);
    if (!counted) return std::nullopt;
    std::vector<HeardClick> heard;
    for (const auto& [n, at] : *counted) heard.push_back({at, static_cast<int>(n % test::kClickPitches)});
    return heard;
  }
  std::string source_;
  std::unique_ptr<test::ClickReference> current_;
  std::vector<HeardClick> kept_;
};

struct Offset {
  double stem_seconds = 0;
  double ms = 0;
};

// Each click in the channel against the heard click of its pitch nearest to its place.
std::vector<Offset> click_offsets(const std::vector<float>& channel, std::uint32_t rate,
                                  const std::vector<HeardClick>& heard, Clock::time_point started) {
  std::vector<Offset> offsets;
  for (const auto& click : test::find_clicks(channel, rate)) {
    const auto placed = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(click.at));
    std::optional<double> best;
    for (const auto& h : heard) {
      if (h.pitch != click.pitch) continue;
      const double ms = std::chrono::duration<double, std::milli>(placed - h.at).count();
      if (!best || std::abs(ms) < std::abs(*best)) best = ms;
    }
    if (best && std::abs(*best) < 1000) offsets.push_back({click.at, *best});
  }
  return offsets;
}

// The median offset of the clicks placed in [from, to) seconds of the stem.
std::optional<double> median_between(const std::vector<Offset>& offsets, double from, double to,
                                     double* spread = nullptr) {
  std::vector<double> ms;
  for (const auto& o : offsets) {
    if (o.stem_seconds >= from && o.stem_seconds < to) ms.push_back(o.ms);
  }
  if (ms.empty()) return std::nullopt;
  std::sort(ms.begin(), ms.end());
  if (spread) *spread = ms.back() - ms.front();
  return ms[ms.size() / 2];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool late_output = argc == 3 && std::strcmp(argv[1], "late-output") == 0;
  if (argc != 3 || (!late_output && std::strcmp(argv[1], "returning-mic") != 0)) {
    std::fprintf(stderr, "usage: recording_join_offset_probe late-output|returning-mic TAKES\n");
    return 2;
  }
  const int takes = std::atoi(argv[2]);
  (void)logs::init_logging();
  recording::set_post_processing_launcher([](recording::PostProcessingJob) {});

  std::optional<test::PrivatePulse> pulse(std::in_place);
  test::FedMicrophone microphone(*pulse);
  shell::HeadlessApp app;
  test::prepare_recorder(app);
  app.manage(std::make_shared<audio::RecordingDeviceSync>(recording::recording_device_sync()));
  auto watcher = audio::start_device_notifier(app);
  if (test::invoke(app, "set_selected_device", {{"deviceId", "mic"}, {"deviceType", "input"}}) != shell::Json() ||
      test::invoke(app, "set_selected_device", {{"deviceId", "speakers"}, {"deviceType", "output"}}) != shell::Json()) {
    return fail("cannot select the devices");
  }
  const auto length = late_output ? 8s : 14s;
  for (int n = 1, measured = 0; measured < takes; ++n) {
    if (n > 2 * takes) return fail("too many takes void");
    const auto track = test::click_track(std::chrono::duration<double>(length).count() + 15, test::kTestRate);
    Readers microphone_heard("mic"), output_heard("speakers.monitor");
    std::optional<test::SoundPlayer> into_microphone(std::in_place, "mic_feed", track);
    std::optional<test::SoundPlayer> into_output;
    if (!late_output) into_output.emplace("speakers", track);
    if (!test::wait_until([&] { return microphone_heard.heard_after(Clock::now() - 1s); })) return fail("no clicks heard");

    const auto started = Clock::now();
    if (auto answer = test::invoke(app, "start_recording"); !answer || !answer->is_null()) return fail("start failed");
    const std::string stem = test::invoke(app, "status_recording").value()["filename"];
    bool counted = true;
    if (late_output) {
      std::this_thread::sleep_until(started + 2s);
      into_output.emplace("speakers", track);
    } else {
      // The microphone's reader goes before its source does (the server would move it to another
      // source); both start afresh once the microphone is back.
      std::this_thread::sleep_until(started + 4s);
      counted = microphone_heard.retire();
      microphone.unplug();
      std::this_thread::sleep_until(started + 9s);
      counted = output_heard.retire() && counted;
      microphone.plug();
      std::this_thread::sleep_until(started + 9500ms);
      microphone_heard.start();
      output_heard.start();
    }
    std::this_thread::sleep_until(started + length);
    const auto stopped = Clock::now();
    if (auto answer = test::invoke(app, "stop_recording"); !answer || !answer->is_null()) return fail("stop failed");
    if (!test::wait_until([&] { return microphone_heard.heard_after(stopped + 500ms); }) ||
        !test::wait_until([&] { return output_heard.heard_after(stopped + 500ms); })) {
      return fail("a reference fell silent");
    }

    const auto microphone_clicks = microphone_heard.clicks(), output_clicks = output_heard.clicks();
    if (!counted || !microphone_clicks || !output_clicks) {
      std::printf("void %d\n", n);
      continue;
    }
    ++measured;
    const auto audio = test::read_stem_audio(stem);
    const auto on_microphone = click_offsets(audio.channels[0], audio.rate, *microphone_clicks, started);
    const auto on_output = click_offsets(audio.channels[1], audio.rate, *output_clicks, started);
    const double end = static_cast<double>(audio.channels[0].size()) / audio.rate;
    if (late_output) {
      double spread = 0;
      const auto microphone_ms = median_between(on_microphone, 0, end);
      const auto output_ms = median_between(on_output, 2.5, end, &spread);
      if (!microphone_ms || !output_ms) return fail("no clicks in the stem");
      std::printf("take %d microphone_ms %.1f output_ms %.1f output_minus_microphone_ms %.1f spread_ms %.1f\n", n,
                  *microphone_ms, *output_ms, *output_ms - *microphone_ms, spread);
    } else {
      const auto before = median_between(on_microphone, 0.5, 4.0), after = median_between(on_microphone, 10.0, end);
      const auto output_before = median_between(on_output, 0.5, 4.0), output_after = median_between(on_output, 10.0, end);
      if (!before || !after || !output_before || !output_after) return fail("no clicks in the stem");
      const double b = *before - *output_before, a = *after - *output_after;
      std::printf("take %d before_ms %.1f after_ms %.1f shift_ms %.1f (microphone %.1f then %.1f, output %.1f then %.1f)\n",
                  n, b, a, a - b, *before, *after, *output_before, *output_after);
    }
    std::fflush(stdout);
    app.clear_events();
  }
  watcher.reset();
  pulse.reset();  // its daemon goes with it
  _exit(0);       // as the application leaves: nothing else is released at exit
}
