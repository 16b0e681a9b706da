// Placement on a synthetic clock: simulated devices capture and deliver audio the way real ones do
// (steadily, after a hold-up, in bursts, with late stamps, with stalls and drifting clocks), the
// mix's own placement steps (placement_pass.h) run on them cycle by cycle, and every frame placed
// is checked against the instant its device really captured it.
#include "audio/recording/placement_pass.h"
#include "audio/recording/stream_placement.h"

#include "audio/recording/resampler.h"
#include "audio/recording/sample_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

// The cases name only what sets them apart.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = SteadyClock;
using Duration = Clock::duration;

// The other device's rate; the stem's is the highest device rate, as the recording picks it.
constexpr std::uint32_t kRate = 48000;
constexpr Duration kCycle = 20ms;
const Clock::time_point kStart = Clock::time_point(1000s);

Duration secs(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

struct Interval {
  double from, to;  // seconds after the start
  bool contains(double t) const { return t >= from && t < to; }
};

// How one simulated device behaves.
struct Device {
  double ppm = 0;                      // its clock against the system's
  std::vector<Interval> stalls;        // captured nothing
  // Skipped that stretch of time without losing a frame: everything after it was captured that
  // much later (a PipeWire graph that missed a cycle), and the capture clock marks the step.
  std::vector<Interval> skips;
  std::vector<Interval> server_holds;  // captured, but delivered only at the end of the hold
  double first_delivery_late = 0;      // its first audio reaches the mix this late
  Duration stamp_jitter{};             // stamps late by up to this, at random
};

struct Case {
  std::string name;
  double seconds = 12;
  Device tested;
  std::vector<Interval> program_holds;  // nothing runs: no capture delivered, no mix cycle
  std::vector<Interval> pauses;
  double tested_backlog_lag = 0;  // after a hold-up the tested stream's backlog comes this much after the other's
  // Forward jumps the tested stream may make (stalls), and how many it must make at least.
  int min_jumps = 0;
  bool sanitized = false;  // one of the few that stand for the table under the sanitizers
};

// Under the sanitizers the simulation runs many times slower: there a few cases, shortened, at
// two rates stand for the table, which the optimised build runs whole.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr double kSanitizedSeconds = 40;

// One device's capture: chunks with their true capture instants, delivered as the case says.
struct SimStream {
  SimStream(Device device, std::uint32_t rate, std::uint32_t recording_rate, double lag_after_hold)
      : device(std::move(device)), rate(rate), lag_after_hold(lag_after_hold), timing(rate, recording_rate) {}
  Device device;
  std::uint32_t rate;
  double lag_after_hold = 0;
  StreamTiming timing;
  struct Chunk {
    std::int64_t frames;
    Clock::time_point captured;  // true
    Clock::time_point stamp;
    Clock::time_point delivery;
    bool steps = false;
  };
  std::vector<Chunk> captured;  // in order
  std::size_t delivered = 0;
  // What reached the mix, by input frame: the chunks, and the silence that filled the block a
  // stalled stream left open.
  struct Input {
    std::int64_t first;
    Clock::time_point captured;
    bool filler;
  };
  std::vector<Input> inputs;
  std::int64_t next_chunk = 0;  // chunks of the capture thread's size, on the device's clock
  // The resampler's bookkeeping without its arithmetic: how much input its next block takes.
  double position = StreamResampler::kDelayFrames - 1;
  std::int64_t history = StreamResampler::kSincLength - 1;
  std::int64_t consumed = 0;
  double step = 1.0;  // the ratio last asked for, as the resampler keeps it
  std::int64_t needed(double step) const {
    const auto end = static_cast<std::int64_t>(std::floor(position + (StreamResampler::kBlockFrames - 1) * step)) +
                     static_cast<std::int64_t>(StreamResampler::kDelayFrames) + 1;
    return std::max<std::int64_t>(end - history, 0);
  }
  void process(double step) {
    const std::int64_t taken = needed(step);
    history += taken;
    consumed += taken;
    const double next = position + StreamResampler::kBlockFrames * step;
    const auto drop = static_cast<std::int64_t>(std::floor(next)) - static_cast<std::int64_t>(StreamResampler::kDelayFrames - 1);
    history -= drop;
    position = next - static_cast<double>(drop);
  }

  const Input& input_at(double input) const {
    auto after = std::upper_bound(inputs.begin(), inputs.end(), input,
                                  [](double in, const Input& c) { return in < static_cast<double>(c.first); });
    return after == inputs.begin() ? inputs.front() : *(after - 1);
  }
  // A device clock off by `ppm` captures that many more frames per second of the system's.
  double true_rate() const { return rate * (1 + device.ppm * 1e-6); }
  Clock::time_point true_capture(double input) const {
    const Input& chunk = input_at(input);
    const double rate = chunk.filler ? this->rate : true_rate();
    return chunk.captured + secs((input - static_cast<double>(chunk.first)) / rate);
  }
  void take(const Chunk& chunk, std::chrono::nanoseconds delay_now) {
    inputs.push_back({timing.times.frames(), chunk.captured, false});
    timing.delivered(chunk.stamp, chunk.frames, chunk.steps, delay_now);
  }
};

struct Outcome {
  double worst_error_ms = 0;
  std::int64_t late_frames = 0;     // placed before the stem's written end: left out
  std::int64_t misplaced_omits = 0;  // frames left out that were captured outside a pause
  std::int64_t kept_from_pause = 0;  // frames placed that were captured inside a pause
  int forward_jumps = 0;
  std::size_t most_queued = 0;
  double missing_at_stop_ms = 0;  // between the tested stream's last audio in the stem and the stop
  bool control_used = false;
};

class Simulation {
 public:
  // The tested device at `rate`, the other at kRate.
  Simulation(const Case& c, std::uint32_t rate) : case_(c), timeline_(kStart, std::max(rate, kRate)) {
    streams_.emplace_back(c.tested, rate, timeline_.rate(), c.tested_backlog_lag);
    streams_.emplace_back(Device{}, kRate, timeline_.rate(), 0.0);
  }

  Outcome run() {
    std::mt19937 random(1);
    const auto end = kStart + secs(case_.seconds);
    for (auto now = kStart; now <= end; now += kCycle) {
      capture_until(now, random);
      if (held(now)) continue;
      delay_.tick(now);
      // As the loop: the control messages after the audio.
      deliver(now);
      control(now);
      for (auto& s : streams_) resample(s);
      MixHorizon horizon(delay_.now());
      for (const auto& s : streams_) horizon.add(s.timing);
      place_until(horizon.until(timeline_, written_));
    }
    // The end: everything delivered and placed up to the last capture.
    for (auto& s : streams_) {
      for (; s.delivered < s.captured.size(); ++s.delivered) s.take(s.captured[s.delivered], delay_.now());
      s.timing.end();
      resample(s);
    }
    const std::int64_t stop = timeline_.frame_from(end);
    place_until(stop);
    if (!in_pause(end)) outcome_.missing_at_stop_ms = static_cast<double>(stop - stem_end_) * 1000 / timeline_.rate();
    return outcome_;
  }

 private:
  bool held(Clock::time_point now) const {
    const double t = seconds(now - kStart);
    return std::any_of(case_.program_holds.begin(), case_.program_holds.end(),
                       [&](const Interval& i) { return i.contains(t); });
  }
  // When audio captured at `t` reaches the mix.
  Clock::time_point delivery(const SimStream& s, double t, double chunk_end) const {
    double at = chunk_end;
    for (const auto& hold : s.device.server_holds) {
      if (hold.contains(t)) at = std::max(at, hold.to);
    }
    for (const auto& hold : case_.program_holds) {
      if (hold.contains(chunk_end) || hold.contains(t)) at = std::max(at, hold.to + s.lag_after_hold);
    }
    if (s.captured.empty()) at += s.device.first_delivery_late;
    return kStart + secs(at);
  }

  void capture_until(Clock::time_point now, std::mt19937& random) {
    for (auto& s : streams_) {
      // Chunks as the capture thread cuts them at the device's rate.
      const std::int64_t frames = chunk_frames(s.rate);
      while (true) {
        const double counted = static_cast<double>(s.next_chunk * frames) / s.true_rate();
        double skipped = 0;
        bool steps = false;
        for (const auto& skip : s.device.skips) {
          if (counted + skipped < skip.from) continue;
          steps = steps || counted - static_cast<double>(frames) / s.true_rate() + skipped < skip.from;
          skipped += skip.to - skip.from;
        }
        const double t = counted + skipped;
        const double chunk_end = t + static_cast<double>(frames) / s.true_rate();
        if (chunk_end > seconds(now - kStart)) break;
        ++s.next_chunk;
        const bool stalled =
            std::any_of(s.device.stalls.begin(), s.device.stalls.end(), [&](const Interval& i) { return i.contains(t); });
        if (stalled) continue;
        const Clock::time_point captured = kStart + secs(t);
        std::uniform_int_distribution<Duration::rep> jitter(0, s.device.stamp_jitter.count());
        s.captured.push_back({frames, captured, captured + Duration(jitter(random)), delivery(s, t, chunk_end), steps});
      }
    }
  }

  // The pauses and resumes sent by `now`, each once (a held program reads them after the hold).
  void control(Clock::time_point now) {
    for (; sent_ < 2 * case_.pauses.size(); ++sent_) {
      const Interval& p = case_.pauses[sent_ / 2];
      const auto at = kStart + secs(sent_ % 2 == 0 ? p.from : p.to);
      if (at > now) break;
      if (sent_ % 2 == 0) {
        timeline_.pause(at);
      } else {
        timeline_.resume(at);
      }
    }
  }

  void deliver(Clock::time_point now) {
    for (auto& s : streams_) {
      // A chunk is delivered in order: one held back holds the ones after it.
      while (s.delivered < s.captured.size() && s.captured[s.delivered].delivery <= now) {
        s.take(s.captured[s.delivered], delay_.now());
        ++s.delivered;
      }
    }
  }

  // A block of output frames at the ratio the placement asks for, once its input has all come.
  void resample(SimStream& s) {
    const std::int64_t first = s.timing.times.frames();
    const auto newest_end = s.timing.times.newest_end();
    const std::int64_t waiting = first - s.consumed;
    if (s.timing.flush_if_stalled(delay_.now(), waiting, s.needed(s.step)) > 0) {
      s.inputs.push_back({first, *newest_end, true});
    }
    while (true) {
      const double ratio = s.timing.placement.next_ratio();
      if (ratio != 1.0) outcome_.control_used = true;
      s.step = 1.0 / ratio;
      if (s.consumed + s.needed(s.step) > s.timing.times.frames()) break;
      s.process(s.step);
      s.timing.placement.resampled(StreamResampler::kBlockFrames, s.step);
    }
    outcome_.most_queued = std::max(outcome_.most_queued, s.timing.placement.queued());
  }

  bool in_pause(Clock::time_point t) const {
    const double at = seconds(t - kStart);
    return std::any_of(case_.pauses.begin(), case_.pauses.end(), [&](const Interval& p) { return p.contains(at); });
  }

  // The loop's placement pass, each stretch it takes checked against the instant its audio was
  // really captured.
  void place_until(std::int64_t until) {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      const auto& s = streams_[i];
      place_stream_audio(streams_[i].timing, timeline_, written_, until, [&](const TakenAudio& taken) {
        if (i == 0 && taken.jumped > 0) ++outcome_.forward_jumps;
        const auto truth = s.true_capture(taken.input);
        if (s.input_at(taken.input).filler) {
          // Silence the loop let a stalled stream's audio out with: no audio to check.
        } else if (taken.kind == TakenAudio::Kind::Omitted) {
          // Left out: captured before the start or in a pause, give or take the stamps' accuracy.
          if (truth >= kStart + 10ms && !in_pause(truth) && !in_pause(truth - 10ms) && !in_pause(truth + 10ms)) {
            outcome_.misplaced_omits += static_cast<std::int64_t>(taken.frames);
          }
        } else {
          if (in_pause(truth) && in_pause(truth - 10ms) && in_pause(truth + 10ms)) {
            outcome_.kept_from_pause += static_cast<std::int64_t>(taken.frames);
          }
          if (auto expected = timeline_.frame_at(truth); expected && truth > kStart + 20ms) {
            const double error = std::fabs(static_cast<double>(taken.at) - *expected) * 1000.0 / timeline_.rate();
            if (i == 0) outcome_.worst_error_ms = std::max(outcome_.worst_error_ms, error);
          }
          if (taken.kind == TakenAudio::Kind::Late) outcome_.late_frames += static_cast<std::int64_t>(taken.frames);
          if (i == 0) stem_end_ = std::max(stem_end_, taken.at + static_cast<std::int64_t>(taken.frames));
        }
      });
    }
    written_ = std::max(written_, until);
  }

  Case case_;
  StemTimeline timeline_;
  DelayClock delay_{200ms};
  std::vector<SimStream> streams_;
  std::int64_t written_ = 0;
  std::int64_t stem_end_ = 0;  // of the tested stream's audio
  std::size_t sent_ = 0;  // pauses and resumes
  Outcome outcome_;
};

TEST(StreamPlacement, every_frame_lands_within_10_ms_of_its_capture_time) {
  const auto stall = [](double from, double to) { return std::vector<Interval>{{from, to}}; };
  std::vector<Case> cases = {
      {.name = "steady"},
      {.name = "program held 0.25 s", .program_holds = {{4, 4.25}}, .tested_backlog_lag = 0.1},
      {.name = "program held 1 s", .program_holds = {{4, 5}}, .tested_backlog_lag = 0.3},
      {.name = "program held 2 s", .program_holds = {{4, 6}}, .tested_backlog_lag = 0.3},
      {.name = "program held 3 s", .program_holds = {{4, 7}}, .tested_backlog_lag = 0.5, .sanitized = true},
      {.name = "stopped after a hold-up",
       .seconds = 10,
       .program_holds = {{8.5, 11}},
       .tested_backlog_lag = 0.3,
       .sanitized = true},
      {.name = "a 1 s burst from the server", .tested = {.server_holds = {{4, 5}}}},
      {.name = "stamps up to 150 ms late", .seconds = 30, .tested = {.stamp_jitter = 150ms}, .sanitized = true},
      {.name = "first audio 1 s late", .tested = {.first_delivery_late = 1.0}},
      {.name = "stall 0.2 s", .tested = {.stalls = stall(4, 4.2)}, .min_jumps = 1},
      // A graph cycle of 256 or 512 frames at 48 kHz, then two within a second.
      {.name = "skipped 5.3 ms", .tested = {.skips = stall(4, 4.0053)}, .min_jumps = 1, .sanitized = true},
      {.name = "skipped 10.7 ms", .tested = {.skips = stall(4, 4.0107)}, .min_jumps = 1},
      {.name = "skipped 10.7 ms twice", .tested = {.skips = {{4, 4.0107}, {4.6, 4.6107}}}, .min_jumps = 2},
      {.name = "skipped 10.7 ms, stamps up to 150 ms late",
       .seconds = 30,
       .tested = {.skips = stall(4, 4.0107), .stamp_jitter = 150ms},
       .min_jumps = 1},
      {.name = "stall 1 s", .tested = {.stalls = stall(4, 5)}, .min_jumps = 1},
      {.name = "stall 4 s", .tested = {.stalls = stall(4, 8)}, .min_jumps = 1, .sanitized = true},
      {.name = "stall 300 s", .seconds = 310, .tested = {.stalls = stall(4, 304)}, .min_jumps = 1},
      {.name = "a resume learnt after a hold-up",
       .program_holds = {{5.5, 7.5}},
       .pauses = {{3.0071, 6.0133}},
       .tested_backlog_lag = 0.3,
       .sanitized = true},
      {.name = "pause, stall before it", .tested = {.stalls = stall(2, 3)}, .pauses = {{5, 7}}, .min_jumps = 1},
      // A short pause the mix passes in one step after a hold-up, neither of its instants on a
      // chunk's or a block's edge.
      {.name = "short pause passed at once",
       .program_holds = {{6.9, 7.6}},
       .pauses = {{5.013, 5.207}},
       .tested_backlog_lag = 0.1,
       .sanitized = true},
      {.name = "pause, stall from before it to inside it",
       .tested = {.stalls = stall(4.5, 6)},
       .pauses = {{5, 7}},
       .min_jumps = 1},
      // Of the stall, only the last 20 ms before the pause is left in the stem.
      {.name = "pause, stall just before it to inside it",
       .tested = {.stalls = stall(4.975, 6)},
       .pauses = {{5, 7}},
       .min_jumps = 1},
      {.name = "pause, stall inside it", .tested = {.stalls = stall(5.5, 6.5)}, .pauses = {{5, 7}}},
      {.name = "pause, stall across it", .tested = {.stalls = stall(4.5, 7.5)}, .pauses = {{5, 7}}, .min_jumps = 1},
      {.name = "two pauses and a held program",
       .tested = {.stalls = stall(3, 3.5)},
       .program_holds = {{8.2, 9.2}},
       .pauses = {{2, 2.5}, {6, 8}},
       .tested_backlog_lag = 0.2,
       .min_jumps = 1},
      // Nothing captured during it waits in memory, though neither instant falls on a frame.
      {.name = "an hour's pause", .seconds = 3612, .pauses = {{5.01234, 3605.03717}}, .sanitized = true},
      {.name = "clock 1000 ppm fast, an hour", .seconds = 3600, .tested = {.ppm = 1000}},
      {.name = "clock 1000 ppm slow, an hour", .seconds = 3600, .tested = {.ppm = -1000}},
      {.name = "clock 1000 ppm fast, stamps 150 ms late", .seconds = 600, .tested = {.ppm = 1000, .stamp_jitter = 150ms}},
      // At the stop, the few stamps left must not pass for a stall by chance.
      {.name = "stamps 150 ms late to a stop",
       .seconds = 40,
       .tested = {.ppm = 1000, .stamp_jitter = 150ms},
       .sanitized = true},
  };
  // Device rates from a headset's call profile up; chunks as the capture thread cuts them there.
  const auto rates = kSanitized ? std::vector<std::uint32_t>{8000, 48000}
                                : std::vector<std::uint32_t>{8000, 16000, 44100, 48000, 96000};
  if (kSanitized) {
    std::erase_if(cases, [](const Case& c) { return !c.sanitized; });
    for (auto& c : cases) c.seconds = std::min(c.seconds, kSanitizedSeconds);
  }
  for (const std::uint32_t rate : rates) {
    const double recording_rate = std::max(rate, kRate);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} at {} Hz", c.name, rate));
      const Outcome outcome = Simulation(c, rate).run();
      EXPECT_LE(outcome.worst_error_ms, 10.0);
      if (c.tested.ppm == 0 && c.tested.stamp_jitter == Duration::zero()) {
        EXPECT_LE(outcome.worst_error_ms, 1.0) << "off its place though every stamp was exact";
      }
      EXPECT_EQ(outcome.late_frames, 0) << "audio left out for coming late";
      EXPECT_EQ(outcome.misplaced_omits, 0) << "audio captured outside a pause left out";
      EXPECT_EQ(outcome.kept_from_pause, 0) << "audio captured during a pause recorded";
      EXPECT_GE(outcome.forward_jumps, c.min_jumps);
      EXPECT_LE(outcome.forward_jumps,
                static_cast<int>(c.tested.stalls.size() + c.tested.skips.size() + c.pauses.size()))
          << "silence put in where the device did not stop";
      // What waits for its place is the mix's delay and a held program's backlog, however long a
      // stall or a pause.
      double longest_hold = 0;
      for (const auto& hold : c.program_holds) longest_hold = std::max(longest_hold, hold.to - hold.from);
      const double queued_s = static_cast<double>(outcome.most_queued) / recording_rate;
      EXPECT_LE(queued_s, seconds(kMixDelay) + longest_hold + 1);
      if (c.tested.ppm != 0) {
        EXPECT_TRUE(outcome.control_used);
      }
      // At the stop, only what the device had not yet cut into a chunk (later by what it skipped),
      // and what the resampler holds short of a block, is missing.
      const double chunk_ms = 1000.0 * chunk_frames(rate) / rate;
      const double block_ms = 1000.0 * (StreamResampler::kBlockFrames + StreamResampler::kSincLength) / recording_rate;
      double skipped_ms = 0;
      for (const auto& skip : c.tested.skips) skipped_ms += 1000.0 * (skip.to - skip.from);
      EXPECT_LE(outcome.missing_at_stop_ms, chunk_ms + block_ms + skipped_ms);
      std::printf("%6u Hz  %-42s worst %5.2f ms, %d jumps, %lld frames dropped, %.2f s queued at most, "
                  "%.1f ms missing at the stop\n",
                  rate, c.name.c_str(), outcome.worst_error_ms, outcome.forward_jumps,
                  static_cast<long long>(outcome.late_frames), queued_s, outcome.missing_at_stop_ms);
    }
  }
}

TEST(StemTimeline, leaves_out_paused_time_and_what_came_before_the_start) {
  StemTimeline timeline(kStart, kRate);
  timeline.pause(kStart + 2s);
  EXPECT_TRUE(timeline.paused());
  EXPECT_FALSE(timeline.frame_at(kStart + 3s));
  EXPECT_FALSE(timeline.resumes_after(kStart + 3s)) << "the pause still runs";
  EXPECT_DOUBLE_EQ(timeline.frames_until(kStart + 3s), 2.0 * kRate) << "inside a pause: the pause's place";
  timeline.resume(kStart + 5s);
  EXPECT_FALSE(timeline.frame_at(kStart - 1ms));
  EXPECT_EQ(timeline.resumes_after(kStart - 1s), kStart);
  EXPECT_EQ(timeline.resumes_after(kStart + 3s), kStart + 5s);
  EXPECT_DOUBLE_EQ(*timeline.frame_at(kStart + 1s), 1.0 * kRate);
  EXPECT_DOUBLE_EQ(*timeline.frame_at(kStart + 6s), 3.0 * kRate);
  // A pause asked for while paused, or a resume while running, changes nothing.
  timeline.resume(kStart + 7s);
  EXPECT_DOUBLE_EQ(*timeline.frame_at(kStart + 8s), 5.0 * kRate);
}

TEST(CaptureTimes, a_late_stamp_among_timely_ones_moves_nothing_and_a_gap_moves_what_follows) {
  CaptureTimes times(kRate);
  const std::int64_t chunk = kRate / 100;
  for (int i = 0; i < 100; ++i) times.add(kStart + i * 10ms + (i == 50 ? 120ms : 0ms), chunk);
  for (int i = 100; i < 200; ++i) times.add(kStart + i * 10ms + 500ms, chunk);  // after a 0.5 s stall
  EXPECT_EQ(times.at(50.0 * chunk), kStart + 500ms) << "the late stamp";
  EXPECT_EQ(times.at(0), kStart);
  EXPECT_EQ(times.at(-48.0), kStart - 1ms) << "counted back from the first chunk";
  EXPECT_EQ(times.at(100.0 * chunk), kStart + 1500ms) << "after the stall";
  EXPECT_EQ(times.next_boundary(100.5 * chunk), 101 * chunk);
  EXPECT_EQ(times.newest_end(), kStart + 2500ms);
  times.forget_before(150.0 * chunk);
  EXPECT_EQ(times.at(150.0 * chunk), kStart + 2000ms);
}

}  // namespace
}  // namespace orvel::recording
