// The driver of bench/recording_placement.sh: TAKES recordings by the recorder in a process of its
// own (recording_probe), on an audio server of the probe's own (PulseAudio, or PipeWire when
// ORVEL_AUDIO_SERVER=pipewire), of a microphone and an output that both play a click track over a
// hum, in one scene:
//   plain    8 s;
//   held     4 s, the recorder held SECONDS (default 1.5; SIGSTOP, SIGCONT), 4 s;
//   held-stop 4 s, the recorder held SECONDS (default 1.5), the stop sent as soon as it goes on:
//            whether a stop after a hold-up keeps everything before it;
//   paused   4 s, a pause of SECONDS (default 2), 4 s; also the recorder's memory before, at
//            the end of and after the pause.
// Each side is measured against a reference reader of its own source: a click's offset is how much
// later than it reached its source the stem puts it. For each take prints one line: per side the
// median and the furthest offset of its clicks (signed), how many stand more than 10 ms off, the
// clicks missing of those the side should hold, where the last of them reached its source before the
// stop and how far off the stem puts it, how much silence ends its channel (the hum sounds until the
// stop: a stop that lost the last audio leaves more), where its first sound stands in the stem (the hum
// tells) and when the server told of its stream (pactl subscribe: no earlier than it came into
// being), both after the start's instant; the sides' offset (microphone's median less the
// output's); the recorder's peak memory. A take whose reference lost count of the clicks is printed
// as "void N" with its memory figures only, and replaced. Then a summary of the scene.
// With KEEP naming a folder, each take leaves there its stem (take-N.wav), the recorder's log with
// the capture threads' snapshots (take-N.log) and where each side's clicks stand (take-N.clicks),
// to look into one that went wrong.
//   recording_placement_probe plain|held|held-stop|paused TAKES [SECONDS]
#include "clicking_devices.h"
#include "recorder_harness.h"
#include "recorder_process.h"
#include "support/click_track.h"
#include "support/record_stream_watch.h"
#include "support/wait.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLead = 4s, kTail = 4s;
// A click further off than this is misplaced, as the recording tests judge it.
constexpr double kToleranceMs = 10;
constexpr double kMiB = 1024.0 * 1024.0;

enum class Scene { Plain, Held, HeldStop, Paused };

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
  double w = 0;
  for (double v : values) w = std::max(w, std::fabs(v));
  return w;
}

// The value furthest from zero, with its sign: early or late.
double furthest(const std::vector<double>& values) {
  double f = 0;
  for (double v : values) f = std::fabs(v) > std::fabs(f) ? v : f;
  return f;
}

std::vector<double> magnitudes(std::vector<double> values) {
  for (double& v : values) v = std::fabs(v);
  return values;
}

double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

// One side of one take.
struct Side {
  std::vector<double> offsets_ms;  // every click the side should hold and does
  std::size_t expected = 0, missing = 0, misplaced = 0, strays = 0;
  std::vector<double> missing_at_s;  // where each missing click reached its source, after the start
  // The last click the side should hold: how long before the stop's sending it reached its source,
  // and how far off the stem puts it (none: missing).
  std::optional<double> last_before_stop_ms, last_offset_ms;
  double silent_tail_ms = 0;
  std::optional<double> first_sound_ms;
  double opened_ms = 0;
  // Each click the side should hold, a line each: its number, when it reached its source after the
  // start, its offset or "missing" (for KEEP).
  std::string clicks;
};

Side measure(const std::map<long, Clock::time_point>& clicks, const std::vector<float>& channel, std::uint32_t rate,
             const std::vector<test::Stretch>& stretches, double tolerance_ms, Clock::time_point opened,
             const std::function<bool(Clock::time_point)>& cut, Clock::time_point started,
             Clock::time_point stop_sent) {
  const auto placement = test::check_placement(clicks, channel, rate, stretches, tolerance_ms / 1000, [&](long n) {
    return clicks.at(n) < opened + test::server_join_slack() || cut(clicks.at(n));
  });
  Side side;
  for (const auto& [n, off] : placement.offsets) side.offsets_ms.push_back(off * 1000);
  side.expected = placement.expected.size();
  side.missing = placement.missing.size();
  for (long n : placement.missing) side.missing_at_s.push_back(ms(clicks.at(n) - started) / 1000);
  for (long n : placement.expected) {
    const auto off = placement.offsets.find(n);
    side.clicks += fmt::format("{} {:.3f} s {}\n", n, ms(clicks.at(n) - started) / 1000,
                               off == placement.offsets.end() ? "missing" : fmt::format("{:+.1f} ms", off->second * 1000));
  }
  side.misplaced = placement.misplaced.size();
  side.strays = placement.strays.size();
  if (!placement.expected.empty()) {
    const long last = *std::max_element(placement.expected.begin(), placement.expected.end());
    side.last_before_stop_ms = ms(stop_sent - clicks.at(last));
    if (const auto off = placement.offsets.find(last); off != placement.offsets.end()) {
      side.last_offset_ms = off->second * 1000;
    }
  }
  if (const auto sound = test::first_sound_at(channel, rate)) side.first_sound_ms = *sound * 1000;
  const auto reversed = std::vector<float>(channel.rbegin(), channel.rend());
  // A channel with no sound at all is silent throughout.
  side.silent_tail_ms =
      test::first_sound_at(reversed, rate).value_or(static_cast<double>(channel.size()) / rate) * 1000;
  side.opened_ms = ms(opened - started);
  return side;
}

std::string describe(const char* name, const Side& side) {
  const std::string missing_at =
      side.missing_at_s.empty() ? "" : fmt::format(" (at {:.3f} s)", fmt::join(side.missing_at_s, ", "));
  const std::string strays = side.strays ? fmt::format(", {} strays", side.strays) : "";
  const std::string first_sound = side.first_sound_ms ? fmt::format("{:.0f}", *side.first_sound_ms) : "none";
  const std::string last =
      !side.last_before_stop_ms ? ""
      : fmt::format(", last {:.0f} ms before the stop {}", *side.last_before_stop_ms,
                    side.last_offset_ms ? fmt::format("{:+.1f} ms", *side.last_offset_ms) : std::string("missing"));
  return fmt::format("{} median {:+.1f} worst {:+.1f} ms (>10 ms: {}), missing {}/{}{}{}{}, silent tail {:.1f} ms, "
                     "first sound {} ms (stream {:.0f} ms)",
                     name, median(side.offsets_ms), furthest(side.offsets_ms), side.misplaced, side.missing,
                     side.expected, missing_at, strays, last, side.silent_tail_ms, first_sound, side.opened_ms);
}

// Every take's figures, for the scene's summary.
struct Totals {
  std::vector<double> offsets_ms[2], first_sound_ms[2], sides_ms, loads;
  std::size_t expected[2] = {}, missing[2] = {}, misplaced[2] = {};
  int takes = 0, void_takes = 0;

  void add(const Side (&sides)[2], double sides_offset_ms, double load) {
    for (int s = 0; s < 2; ++s) {
      offsets_ms[s].insert(offsets_ms[s].end(), sides[s].offsets_ms.begin(), sides[s].offsets_ms.end());
      if (sides[s].first_sound_ms) first_sound_ms[s].push_back(*sides[s].first_sound_ms);
      expected[s] += sides[s].expected;
      missing[s] += sides[s].missing;
      misplaced[s] += sides[s].misplaced;
    }
    sides_ms.push_back(sides_offset_ms);
    loads.push_back(load);
    ++takes;
  }

  void print() const {
    std::printf("summary: %d takes (%d void), load %.0f-%.0f\n", takes, void_takes,
                loads.empty() ? 0 : *std::min_element(loads.begin(), loads.end()),
                loads.empty() ? 0 : *std::max_element(loads.begin(), loads.end()));
    if (takes == 0) return;
    const char* names[] = {"microphone", "output"};
    for (int s = 0; s < 2; ++s) {
      std::printf("  %-10s |offset| median %.1f ms, worst %.1f ms, >10 ms %zu; missing %zu of %zu; first sound median "
                  "%.0f ms, worst %.0f ms\n",
                  names[s], median(magnitudes(offsets_ms[s])), worst(offsets_ms[s]), misplaced[s], missing[s],
                  expected[s], median(first_sound_ms[s]), worst(first_sound_ms[s]));
    }
    std::printf("  sides (microphone less output) median %+.1f ms, worst |%.1f| ms\n", median(sides_ms),
                worst(sides_ms));
  }
};

struct Memory {
  double peak_mib = 0, resident_mib = 0;
};

Memory memory_of(const test::RecorderProcess& recorder) {
  const auto m = recorder.memory();
  return {static_cast<double>(m.peak) / kMiB, static_cast<double>(m.resident) / kMiB};
}

// One take's line, and whether its clicks were counted: a reference that lost count leaves only
// the memory figures.
struct Take {
  bool counted = false;
  std::string line;
};

// The folder KEEP names, if any.
std::optional<std::filesystem::path> kept_folder() {
  const char* keep = std::getenv("KEEP");
  if (!keep || !*keep) return std::nullopt;
  std::filesystem::create_directories(keep);
  return std::filesystem::path(keep);
}

// `span`: the hold's or the pause's length; `number`: the take's, for what KEEP keeps.
Take take(Scene scene, Clock::duration span, Totals& totals, int number) {
  const auto keep = kept_folder();
  if (keep) {
    // Read by the recorder's process as it starts.
    const auto log = *keep / fmt::format("take-{}.log", number);
    std::filesystem::remove(log);
    setenv("ORVEL_RECORDER_LOG_FILE", log.c_str(), 1);
    setenv("ORVEL_RECORDER_LOG_FILTER", "debug,orvel_recorder_lib::audio::windows=trace,glib=info", 1);
  }
  const double track_seconds = std::chrono::duration<double>(kLead + kTail + span + 15s).count();
  auto track = test::click_track(track_seconds, test::kTestRate);
  test::add_hum(track);
  test::ClickingDevices devices(track);
  test::RecorderProcess recorder;
  // A stream gets no audio captured before the server made it.
  test::RecordStreamWatch streams;
  const auto started = recorder.command("start");
  const auto microphone_opened = streams.opened(recorder.pid(), "mic");
  const auto output_opened = streams.opened(recorder.pid(), "speakers.monitor");
  if (!microphone_opened || !output_opened) throw std::runtime_error("the recorder's streams never came");

  std::optional<test::CommandEffect> paused, resumed;
  // The instant the stem's first frame stands for, to the frame where a pause tells it.
  Clock::time_point recorded_from = started.from;
  std::string memory;
  std::this_thread::sleep_until(started.to + (scene == Scene::Plain ? kLead + kTail : kLead));
  std::optional<test::Stretch> held;
  if (scene == Scene::Held || scene == Scene::HeldStop) {
    held = test::Stretch{Clock::now(), {}};
    test::hold(recorder.pid(), span);
    held->to = Clock::now();
    if (scene == Scene::Held) std::this_thread::sleep_for(kTail);
  } else if (scene == Scene::Paused) {
    const auto before = memory_of(recorder);
    // The instants as the recorder's answers tell them: the span from a command's sending to its
    // answer would blur the audio after the resume by as much (44 ms for a pause under load).
    const auto pause = recorder.command("pause");
    paused = pause.counted;
    recorded_from = *pause.count_from;
    double resident = 0;
    for (auto until = paused->to + span; Clock::now() < until;) {
      std::this_thread::sleep_until(std::min(until, Clock::now() + 1s));
      resident = std::max(resident, memory_of(recorder).resident_mib);
    }
    const auto during = memory_of(recorder);
    resumed = recorder.command("resume").counted;
    std::this_thread::sleep_for(kTail);
    const auto after = memory_of(recorder);
    memory = fmt::format("; peak memory {:.1f} MiB before the pause, {:.1f} at its end ({:+.1f}), {:.1f} after it "
                         "({:+.1f}); resident {:.1f}, during at most {:.1f}, after {:.1f} MiB; the pause's instant "
                         "known to {:.1f} ms, the resume's to {:.1f} ms; paused at {:.3f} s, resumed at {:.3f} s",
                         before.peak_mib, during.peak_mib, during.peak_mib - before.peak_mib, after.peak_mib,
                         after.peak_mib - before.peak_mib, before.resident_mib, resident, after.resident_mib,
                         ms(paused->to - paused->from), ms(resumed->to - resumed->from),
                         ms(paused->from - started.from) / 1000, ms(resumed->from - started.from) / 1000);
  }
  if (memory.empty()) memory = fmt::format("; peak memory {:.1f} MiB", memory_of(recorder).peak_mib);
  const auto stopped = recorder.command("stop");
  if (!recorder.exited()) throw std::runtime_error("the recorder did not end well after the stop");

  for (const auto* reference : {&devices.heard_by_microphone, &devices.heard_by_output}) {
    if (!test::wait_until([&] { return test::heard_after(*reference, stopped.to); })) {
      throw std::runtime_error("a reference fell silent");
    }
  }
  const auto heard = test::heard_clicks(devices);
  if (!heard) return {false, "the reference lost count of the clicks" + memory};
  const auto wav = test::read_stem_audio(started.stem);
  if (wav.rate == 0) throw std::runtime_error("no stem " + started.stem);
  const auto stem_file = test::recordings_dir() / (started.stem + ".wav");
  if (keep) {
    std::filesystem::copy_file(stem_file, *keep / fmt::format("take-{}.wav", number),
                               std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::remove(stem_file);

  std::vector<test::Stretch> stretches = {{started.from, stopped.to}};
  // A click under a command may or may not be in the stem; after a pause it may stand off by as
  // much as the pause and the resume took to take effect.
  double tolerance_ms = kToleranceMs;
  if (paused) {
    stretches = {{recorded_from, paused->from}, {resumed->from, stopped.to}};
    tolerance_ms += ms(paused->to - paused->from) + ms(resumed->to - resumed->from);
  }
  const auto cut = [&](Clock::time_point at) {
    return at + test::kClickLength > stopped.from ||
           (paused && (test::may_cut(*paused, at) || test::may_cut(*resumed, at)));
  };
  const Side sides[2] = {measure(heard->microphone, wav.channels[0], wav.rate, stretches, tolerance_ms,
                                 *microphone_opened, cut, started.from, stopped.from),
                         measure(heard->output, wav.channels[1], wav.rate, stretches, tolerance_ms, *output_opened,
                                 cut, started.from, stopped.from)};
  const double sides_ms = median(sides[0].offsets_ms) - median(sides[1].offsets_ms);
  if (keep) {
    std::ofstream clicks(*keep / fmt::format("take-{}.clicks", number));
    clicks << fmt::format("started {} ns", started.from.time_since_epoch().count());
    if (paused) clicks << fmt::format(", paused at {:.3f} s, resumed at {:.3f} s", ms(paused->from - started.from) / 1000,
                                      ms(resumed->from - started.from) / 1000);
    clicks << fmt::format(", stop sent at {:.3f} s\nmicrophone\n{}output\n{}", ms(stopped.from - started.from) / 1000,
                          sides[0].clicks, sides[1].clicks);
  }
  std::string lost;
  if (held) {
    // What the recorder cannot see while held (see RecordingHold): its clicks stand off by up to as much.
    const auto lost_ms = [&](const auto& clicks) {
      return ms(test::time_lost(clicks, held->from - test::kHeldBackBefore, held->to + test::kHeldBackBefore));
    };
    lost = fmt::format("; the devices lost {:.1f} / {:.1f} ms while it was held", lost_ms(heard->microphone),
                       lost_ms(heard->output));
  }
  const double load = load_average();
  totals.add(sides, sides_ms, load);
  return {true, fmt::format("load {:.0f}: {}; {}; sides {:+.1f} ms{}", load, describe("microphone", sides[0]),
                            describe("output", sides[1]), sides_ms, lost + memory)};
}

int run(Scene scene, int takes, Clock::duration span) {
  Totals totals;
  for (int n = 1; totals.takes < takes; ++n) {
    // A long take's count breaks more often (600 s on PipeWire, twice in a row): its memory
    // figures stand all the same.
    if (n > 2 * takes) break;
    const auto [counted, line] = take(scene, span, totals, n);
    if (!counted) ++totals.void_takes;
    std::printf("%s %d %s\n", counted ? "take" : "void", n, line.c_str());
    std::fflush(stdout);
  }
  totals.print();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scene = argc > 1 ? argv[1] : "";
  const std::map<std::string, Scene> scenes = {
      {"plain", Scene::Plain}, {"held", Scene::Held}, {"held-stop", Scene::HeldStop}, {"paused", Scene::Paused}};
  if ((argc != 3 && argc != 4) || !scenes.contains(scene)) {
    std::fprintf(stderr, "usage: recording_placement_probe plain|held|held-stop|paused TAKES [SECONDS]\n");
    return 2;
  }
  const Scene chosen = scenes.at(scene);
  const double default_span = chosen == Scene::Paused ? 2.0 : chosen == Scene::Plain ? 0.0 : 1.5;
  const auto span = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(argc == 4 ? std::atof(argv[3]) : default_span));
  // Caught here, so that the audio server, the players and the recorder go with the probe.
  try {
    return run(chosen, std::atoi(argv[2]), span);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
