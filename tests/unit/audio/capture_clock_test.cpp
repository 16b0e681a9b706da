#include "audio/recording/capture_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace orvel::recording {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 48000 Hz mono s16: 96 bytes a millisecond, fragments and chunks of 20 ms.
constexpr std::uint64_t kRate = 96'000;
constexpr std::uint64_t kPerMs = kRate / 1000;
constexpr std::uint64_t kChunk = 20 * kPerMs;
constexpr auto kLatency = 10ms;  // the source's
const Clock::time_point kStart = Clock::time_point(100s);

constexpr std::uint64_t bytes_of(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * kPerMs;
}
std::chrono::nanoseconds span(std::uint64_t bytes) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes * 1'000'000'000 / kRate));
}
double in_ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }
double ms_between(Clock::time_point a, Clock::time_point b) { return in_ms(a - b); }

// A device stream: byte i was captured at truth(i); the test says when bytes arrive, and `answer`
// answers the clock's snapshot requests as the server would.
struct Stream {
  CaptureClock clock{kRate, 20ms, 2};
  // Where the device captured nothing for `length` just before byte `at`.
  struct Gap {
    std::uint64_t at;
    std::chrono::milliseconds length;
  };
  std::vector<Gap> gaps;
  // How much slower than the steady clock the device's clock runs, in parts per million.
  std::int64_t slow_ppm = 0;
  std::uint64_t cut = 0;
  int requests = 0;
  Clock::time_point last_request{};
  // Each chunk's stamp less the truth, in ms.
  std::vector<double> errors;
  // Where the chunks that step begin.
  std::vector<std::uint64_t> steps;
  std::vector<SnapshotOutcome> outcomes;
  // The server's answer to a request at `now`: by default exact, taken 1 ms later.
  std::function<std::optional<CaptureSnapshot>(Clock::time_point)> answer = [this](Clock::time_point now) {
    return std::optional(exact_snapshot(now + 1ms));
  };

  Clock::time_point truth(std::uint64_t index) const {
    auto at = kStart + span(index) + span(index) * slow_ppm / 1'000'000;
    for (const auto& gap : gaps) {
      if (index >= gap.at) at += gap.length;
    }
    return at;
  }
  // What the server says at `at`: every byte captured kLatency before it has reached the stream.
  CaptureSnapshot exact_snapshot(Clock::time_point at) const {
    std::uint64_t end = 0;
    while (truth(end + kPerMs) <= at - kLatency) end += kPerMs;
    // The snapshot's instant as the server's clock gives it for that byte, to the nanosecond.
    return {truth(end) + kLatency, end, kLatency};
  }
  // Bytes up to `end` arrive at `now`; every request is answered at once; then every chunk the
  // clock can stamp is cut.
  Clock::time_point now{};  // of the latest arrival
  void arrive(std::uint64_t end, Clock::time_point at) {
    now = at;
    clock.arrived(end, now);
    serve(now);
    cut_chunks(end, now);
  }
  void serve(Clock::time_point now) {
    for (int i = 0; i < 10 && clock.wants_snapshot(now); ++i) {
      clock.requested(now);
      ++requests;
      last_request = now;
      if (auto snapshot = answer(now)) {
        outcomes.push_back(clock.snapshot(*snapshot));
      } else {
        clock.answered();
      }
    }
  }
  void cut_chunks(std::uint64_t end, Clock::time_point now) {
    while (cut + kChunk <= end) {
      auto stamp = clock.stamp(cut, kChunk, now);
      if (!stamp) return;
      errors.push_back(ms_between(stamp->at, truth(cut)));
      if (stamp->steps) steps.push_back(cut);
      cut += stamp->bytes;
    }
  }
  // How long after the source's latency a fragment arrives.
  std::chrono::milliseconds delivery = 1ms;
  // Fragments of 20 ms from byte `from` up to `to`, each arriving when its last byte was captured
  // plus the source latency and the delivery.
  void steady(std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t end = from + kChunk; end <= to; end += kChunk) arrive(end, truth(end - 1) + kLatency + delivery);
  }
};

double max_abs(const std::vector<double>& values) {
  double most = 0;
  for (double v : values) most = std::max(most, std::abs(v));
  return most;
}

TEST(CaptureClock, the_first_audio_waits_for_the_earliest_of_the_first_snapshots) {
  Stream stream;
  // Answers late by 6, 0 and 3 ms, two fragments apart.
  std::vector<std::chrono::milliseconds> lateness = {6ms, 0ms, 3ms};
  stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
    auto snapshot = stream.exact_snapshot(now + 1ms);
    snapshot.at += lateness.at(static_cast<std::size_t>(stream.requests - 1));
    return snapshot;
  };
  stream.arrive(kChunk, kStart + 31ms);
  EXPECT_TRUE(stream.clock.holding(stream.now));
  EXPECT_EQ(stream.requests, 1);
  stream.arrive(2 * kChunk, kStart + 51ms);
  EXPECT_EQ(stream.requests, 1);
  stream.arrive(3 * kChunk, kStart + 71ms);
  EXPECT_EQ(stream.requests, 2);
  EXPECT_TRUE(stream.clock.holding(stream.now));
  EXPECT_TRUE(stream.errors.empty());
  // The third answer: the chunks go, stamped by the earliest of the three.
  stream.arrive(5 * kChunk, kStart + 111ms);
  EXPECT_EQ(stream.requests, 3);
  EXPECT_FALSE(stream.clock.holding(stream.now));
  ASSERT_EQ(stream.errors.size(), 5u);
  EXPECT_LT(max_abs(stream.errors), 0.001);
}

TEST(CaptureClock, steady_delivery_is_stamped_by_the_count_with_a_snapshot_every_refresh) {
  Stream stream;
  stream.steady(0, bytes_of(10s));
  ASSERT_EQ(stream.errors.size(), 500u);
  EXPECT_LT(max_abs(stream.errors), 0.001);
  // Three at the start, then one every kCaptureRefresh at most.
  EXPECT_LE(stream.requests, 3 + 10'000 / kCaptureRefresh.count());
  EXPECT_GE(stream.requests, 10'000 / kCaptureRefresh.count() - 1);
  for (const auto& outcome : stream.outcomes) EXPECT_NE(outcome.effect, SnapshotEffect::Jumped);
  EXPECT_FALSE(stream.clock.holding(stream.now));
}

TEST(CaptureClock, a_backlog_after_a_hold_keeps_its_capture_times) {
  Stream stream;
  stream.steady(0, bytes_of(1s));
  const int before = stream.requests;
  // The program is held for 1.5 s: the server keeps what the device captures meanwhile and sends
  // it in a burst, the oldest first.
  const auto resumed = stream.truth(bytes_of(2500ms)) + kLatency;
  stream.arrive(bytes_of(1500ms), resumed);
  EXPECT_EQ(stream.requests, before + 1);  // the late audio was checked with the server
  stream.arrive(bytes_of(2500ms), resumed + 1ms);
  EXPECT_FALSE(stream.clock.holding(stream.now));  // the newest came on time: nothing waits
  stream.steady(bytes_of(2500ms), bytes_of(4s));
  ASSERT_EQ(stream.errors.size(), 200u);
  EXPECT_LT(max_abs(stream.errors), 0.001);
  for (const auto& outcome : stream.outcomes) EXPECT_NE(outcome.effect, SnapshotEffect::Jumped);
}

TEST(CaptureClock, a_gap_after_a_suspend_makes_the_stamps_jump_ahead_of_the_count) {
  Stream stream;
  stream.steady(0, bytes_of(1s));
  // The source is suspended for a second after byte 1 s: nothing is captured, then the stream
  // goes on.
  stream.gaps.push_back({bytes_of(1s), 1000ms});
  stream.steady(bytes_of(1s), bytes_of(3s));
  ASSERT_EQ(stream.errors.size(), 150u);
  EXPECT_LT(max_abs(stream.errors), 0.001);
  const auto jumped = std::find_if(stream.outcomes.begin(), stream.outcomes.end(),
                                   [](const auto& o) { return o.effect == SnapshotEffect::Jumped; });
  ASSERT_NE(jumped, stream.outcomes.end());
  EXPECT_EQ(jumped->boundary, bytes_of(1s));
  EXPECT_NEAR(in_ms(jumped->offset), 1000, 0.001);
  EXPECT_FALSE(jumped->by_arrivals);  // no audio came late before it: the snapshots placed it
  EXPECT_EQ(std::count_if(stream.outcomes.begin(), stream.outcomes.end(),
                          [](const auto& o) { return o.effect == SnapshotEffect::Jumped; }),
            1);
}

TEST(CaptureClock, a_short_gap_found_by_the_refresh_moves_the_stamps_from_the_first_unstamped_byte) {
  Stream stream;
  stream.steady(0, bytes_of(1s));
  // 60 ms not captured: too little to look late on arrival, a refresh finds it. Where in the
  // audio since the previous snapshot the gap lies, nothing tells: the stamps move from the first
  // byte not yet stamped on.
  const std::uint64_t gap_at = bytes_of(1010ms);
  stream.gaps.push_back({gap_at, 60ms});
  stream.steady(bytes_of(1s), bytes_of(2s));
  ASSERT_EQ(stream.errors.size(), 100u);
  const auto jumped = std::find_if(stream.outcomes.begin(), stream.outcomes.end(),
                                   [](const auto& o) { return o.effect == SnapshotEffect::Jumped; });
  ASSERT_NE(jumped, stream.outcomes.end());
  EXPECT_NEAR(in_ms(jumped->offset), 60, 0.001);
  EXPECT_LE(jumped->boundary, gap_at + bytes_of(kCaptureRefresh) + kChunk);
  EXPECT_EQ(stream.steps, std::vector<std::uint64_t>{jumped->boundary});
  for (std::size_t i = 0; i < stream.errors.size(); ++i) {
    const std::uint64_t start = i * kChunk;
    // Before the boundary, chunks after the gap kept the count (60 ms early); after it, only the
    // chunk the gap falls in is off (its start is 60 ms late).
    const double allowed = start < jumped->boundary ? (start >= gap_at ? -60 : 0)
                                                     : (start < gap_at && gap_at < start + kChunk ? 60 : 0);
    EXPECT_NEAR(stream.errors[i], allowed, 0.001) << i;
  }
}

TEST(CaptureClock, a_snapshot_taken_before_the_waiting_audio_reached_the_server_does_not_release_it) {
  Stream stream;
  stream.steady(0, bytes_of(1s));
  stream.gaps.push_back({bytes_of(1s), 500ms});
  // The first answer was taken before the audio after the gap came: stale.
  bool first = true;
  stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
    if (std::exchange(first, false)) return stream.exact_snapshot(stream.truth(bytes_of(1s) - 1) + kLatency);
    return stream.exact_snapshot(now + 1ms);
  };
  const auto end = bytes_of(1040ms);
  const auto now = stream.truth(end - 1) + kLatency + 1ms;
  stream.clock.arrived(end, now);
  ASSERT_TRUE(stream.clock.wants_snapshot(now));
  stream.clock.requested(now);
  stream.clock.snapshot(*stream.answer(now));
  EXPECT_TRUE(stream.clock.holding(now));
  EXPECT_FALSE(stream.clock.stamp(bytes_of(1s), kChunk, now));
  // The next answer shows the gap, and the one after confirms it, taken two fragments later, once
  // the audio after the first had come no sooner than it allowed.
  stream.serve(now);
  EXPECT_TRUE(stream.clock.holding(now));
  stream.steady(end, end + 2 * kChunk);
  EXPECT_FALSE(stream.clock.holding(stream.now));
  ASSERT_EQ(stream.errors.size(), 54u);
  EXPECT_LT(max_abs(stream.errors), 0.001);
}

TEST(CaptureClock, audio_after_a_silent_stretch_waits_for_its_own_snapshot_though_earlier_audio_still_waited) {
  Stream stream;
  stream.steady(0, bytes_of(1s));
  // The last fragment before the source is suspended comes late and waits for a snapshot, which
  // the suspended source never answers usably.
  bool suspended = true;
  stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
    if (suspended) return std::nullopt;
    return stream.exact_snapshot(now + 1ms);
  };
  const std::uint64_t end = bytes_of(1s) + kChunk;
  stream.arrive(end, stream.truth(end - 1) + kLatency + 100ms);
  EXPECT_TRUE(stream.clock.holding(stream.now));
  // 1.5 s later the source runs again.
  stream.gaps.push_back({end, 1500ms});
  suspended = false;
  stream.steady(end, end + bytes_of(1s));
  EXPECT_EQ(stream.errors.size(), 101u);
  EXPECT_LT(max_abs(stream.errors), 0.001) << "audio after the stretch stamped on the count from before it";
}

TEST(CaptureClock, a_snapshot_answered_late_once_does_not_move_the_stamps) {
  Stream stream;
  stream.steady(0, bytes_of(1s));
  // The server was slow to answer one request (its time is taken after the snapshot): 40 ms late.
  bool late = true;
  stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
    auto snapshot = stream.exact_snapshot(now + 1ms);
    if (std::exchange(late, false)) snapshot.at += 40ms;
    return snapshot;
  };
  stream.steady(bytes_of(1s), bytes_of(3s));
  EXPECT_LT(max_abs(stream.errors), 0.001);
  EXPECT_TRUE(std::any_of(stream.outcomes.begin(), stream.outcomes.end(),
                          [](const auto& o) { return o.effect == SnapshotEffect::Unsure; }));
  for (const auto& outcome : stream.outcomes) EXPECT_NE(outcome.effect, SnapshotEffect::Jumped);
}

TEST(CaptureClock, the_stamps_follow_the_earliest_of_snapshots_late_by_up_to_a_block) {
  Stream stream;
  // A monitor's snapshots: each late by up to a 10 ms block (where in its sink's block it was
  // taken), the first one by 9 ms.
  std::minstd_rand random(7);
  bool first = true;
  stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
    auto snapshot = stream.exact_snapshot(now + 1ms);
    snapshot.at += std::chrono::microseconds(std::exchange(first, false) ? 9'000 : random() % 10'000);
    return snapshot;
  };
  stream.steady(0, bytes_of(20s));
  for (const auto& outcome : stream.outcomes) EXPECT_NE(outcome.effect, SnapshotEffect::Jumped);
  // At first by the earliest of the first three, then within a little of the earliest of the
  // recent ones (few, so that a drifting device is followed), and never before the truth.
  EXPECT_LT(stream.errors.front(), 9.001);
  double sum = 0;
  for (std::size_t i = 0; i < stream.errors.size(); ++i) {
    EXPECT_GE(stream.errors[i], -0.001) << i;
    if (i >= 250) {  // from 5 s on
      EXPECT_LT(stream.errors[i], 7.0) << i;
      sum += stream.errors[i];
    }
  }
  EXPECT_LT(sum / static_cast<double>(stream.errors.size() - 250), 5.0);
  // Consecutive stamps stay within 0.2 ms of their count.
  for (std::size_t i = 1; i < stream.errors.size(); ++i) {
    EXPECT_LT(std::abs(stream.errors[i] - stream.errors[i - 1]), 0.11) << i;
  }
}

// What pipewire-pulse (0.3.65) answers: the stream's count as its main loop last took it from the
// graph, stamped when it answers. So the count lags by up to a quantum, and while the graph or that
// loop stalls on a busy machine the count stands still as the answers go on (2 to 3 answers 50 to
// 90 ms late were seen under `stress-ng --cpu 8`, up to 540 ms in the issue); the audio of the
// stall then comes in a burst, sooner than those answers allow. None of it is a gap.
TEST(CaptureClock, snapshots_whose_count_lags_the_audio_that_arrived_do_not_move_the_stamps) {
  constexpr std::uint64_t kQuantum = 512 * 2;  // 512 frames
  struct Case {
    const char* name;
    std::chrono::milliseconds stall;  // the count stands still and nothing is sent
    bool quantum_behind;              // the count is the last whole quantum's
    double within_ms;                 // of the truth, every chunk
  };
  const Case cases[] = {
      {"the count a quantum behind", 0ms, true, 10.7},
      {"the count still for 110 ms", 110ms, false, 1.0},  // the fixture's count is in whole milliseconds
      {"the count still for 540 ms", 540ms, false, 1.0},
      {"both", 540ms, true, 10.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    auto stall_from = Clock::time_point::max(), stall_to = stall_from;
    std::uint64_t stalled_at = 0;
    stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
      auto snapshot = stream.exact_snapshot(now + 1ms);
      if (now >= stall_from && now < stall_to) snapshot.end_index = std::min(snapshot.end_index, stalled_at);
      if (c.quantum_behind) snapshot.end_index -= snapshot.end_index % kQuantum;
      snapshot.at = now + 1ms;  // when it answered, whatever the count
      return snapshot;
    };
    stream.steady(0, bytes_of(1s));
    // The stall begins 40 ms before the next refresh is due, so that one is answered in it.
    stall_from = stream.last_request + kCaptureRefresh - 40ms;
    stall_to = stall_from + c.stall;
    stalled_at = bytes_of(1s);
    while (stream.truth(stalled_at + kChunk - 1) + kLatency + 1ms <= stall_from) stalled_at += kChunk;
    stream.steady(bytes_of(1s), stalled_at);
    // The thread wakes for the answers while nothing comes, and asks when the clock wants.
    for (auto now = stall_from; now < stall_to; now += 10ms) stream.serve(now);
    const std::uint64_t caught_up = bytes_of(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        stall_to - kLatency - stream.truth(0))) / kChunk * kChunk;
    if (caught_up > stalled_at) stream.arrive(caught_up, stall_to);
    stream.steady(std::max(caught_up, stalled_at), bytes_of(6s));
    for (const auto& outcome : stream.outcomes) EXPECT_NE(outcome.effect, SnapshotEffect::Jumped);
    // The last chunk may still wait for a count that reaches it.
    ASSERT_GE(stream.errors.size(), 299u);
    for (std::size_t i = 0; i < stream.errors.size(); ++i) {
      EXPECT_GE(stream.errors[i], -0.001) << i;
      EXPECT_LT(stream.errors[i], c.within_ms) << i;
    }
  }
}

TEST(CaptureClock, a_slip_the_arrivals_keep_showing_moves_the_stamps_once_a_snapshot_agrees) {
  // A device whose time slips (a PipeWire graph that missed cycles): everything after byte 1 s
  // comes that much later than its count. The stamps follow from where the late arrivals began,
  // once kCaptureSlipArrivals of them came, instead of slewing for seconds, and the late audio
  // waits for it. A missed cycle is a quantum: 5 ms (256 frames) while a reader of short fragments
  // shares the graph, 11 ms (512).
  for (const auto slip : {5ms, 11ms, 15ms, 25ms}) {
    SCOPED_TRACE(slip.count());
    Stream stream;
    stream.steady(0, bytes_of(1s));
    stream.gaps.push_back({bytes_of(1s), slip});
    stream.steady(bytes_of(1s), bytes_of(3s));
    ASSERT_EQ(stream.errors.size(), 150u);
    const auto jumped = std::find_if(stream.outcomes.begin(), stream.outcomes.end(),
                                     [](const auto& o) { return o.effect == SnapshotEffect::Jumped; });
    ASSERT_NE(jumped, stream.outcomes.end());
    EXPECT_TRUE(jumped->by_arrivals);  // the log tells it from a jump the snapshots alone placed
    EXPECT_EQ(std::count_if(stream.outcomes.begin(), stream.outcomes.end(),
                            [](const auto& o) { return o.effect == SnapshotEffect::Jumped; }),
              1);
    // The chunk after the slip says so, for the placement to follow it at once.
    EXPECT_EQ(stream.steps, std::vector<std::uint64_t>{bytes_of(1s)});
    // The late audio waited for the decision: no chunk is early by the slip.
    for (std::size_t i = 0; i < stream.errors.size(); ++i) EXPECT_NEAR(stream.errors[i], 0.0, 0.001) << i;
  }
}

TEST(CaptureClock, a_jump_ahead_leaves_the_audio_that_arrived_before_it_where_it_was) {
  // The device slipped 6 ms at byte 1 s, and the late audio waits for a snapshot to decide; before
  // one answers, the server stands still for half a second (held by a busy machine), and the
  // device's audio of that time never reaches the stream. The snapshot after it is far ahead: a
  // jump, but not over the audio that arrived before the server stood still.
  Stream stream;
  stream.steady(0, bytes_of(1s));
  bool answering = false;
  stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
    if (!answering) return std::nullopt;
    return stream.exact_snapshot(now + 1ms);
  };
  stream.gaps.push_back({bytes_of(1s), 6ms});
  stream.steady(bytes_of(1s), bytes_of(1300ms));
  ASSERT_TRUE(stream.clock.holding(stream.now));
  const std::size_t before = stream.errors.size();
  stream.gaps.push_back({bytes_of(1300ms), 500ms});
  answering = true;
  stream.steady(bytes_of(1300ms), bytes_of(3s));
  ASSERT_EQ(stream.errors.size(), 150u);
  ASSERT_EQ(before, 50u);
  // What arrived before the server stood still stands off by the slip at most, never by the jump.
  for (std::size_t i = before; i < 65; ++i) EXPECT_LE(std::abs(stream.errors[i]), 6.001) << i;
  for (std::size_t i = 65; i < stream.errors.size(); ++i) EXPECT_NEAR(stream.errors[i], 0.0, 0.001) << i;
}

TEST(CaptureClock, a_stop_just_after_a_slip_waits_for_it_to_be_decided) {
  // The device slipped a few fragments before the stop, too few for the slip to be decided: the
  // late audio waits, and so does a stream that stops, instead of flushing it by the stamps from
  // before (pipewire-pulse: the microphone's last click 27 ms early). A program held up a moment
  // is no slip: once audio comes on time again, nothing waits.
  for (const auto slip : {11ms, 27ms, 31ms}) {
    SCOPED_TRACE(slip.count());
    Stream stream;
    stream.steady(0, bytes_of(1s));
    stream.gaps.push_back({bytes_of(1s), slip});
    stream.steady(bytes_of(1s), bytes_of(1100ms));
    EXPECT_TRUE(stream.clock.holding(stream.now));
    // The stream reads on after the stop until the slip is decided.
    stream.steady(bytes_of(1100ms), bytes_of(1500ms));
    EXPECT_FALSE(stream.clock.holding(stream.now));
    ASSERT_EQ(stream.errors.size(), 75u);
    for (std::size_t i = 0; i < stream.errors.size(); ++i) EXPECT_NEAR(stream.errors[i], 0.0, 0.001) << i;
  }
  Stream held_up;
  held_up.steady(0, bytes_of(1s));
  const auto late = held_up.truth(bytes_of(1060ms)) + kLatency + 15ms;
  held_up.arrive(bytes_of(1040ms), late);
  held_up.arrive(bytes_of(1060ms), late + 1ms);
  EXPECT_TRUE(held_up.clock.holding(held_up.now));
  held_up.steady(bytes_of(1060ms), bytes_of(1080ms));
  EXPECT_FALSE(held_up.clock.holding(held_up.now));
}

TEST(CaptureClock, a_second_slip_among_the_late_arrivals_moves_the_audio_after_it_again) {
  // Two missed cycles 100 ms apart, both before the first slip is decided: each stretch goes by
  // the arrivals that end after it, not all of it by the earliest of them or by the snapshot after
  // both (early or late by the second). Between the two, the stamps are as late as the arrivals
  // there (1 ms after the source's latency).
  Stream stream;
  stream.steady(0, bytes_of(1s));
  stream.gaps.push_back({bytes_of(1s), 5ms});
  stream.gaps.push_back({bytes_of(1100ms), 6ms});
  stream.steady(bytes_of(1s), bytes_of(3s));
  ASSERT_EQ(stream.errors.size(), 150u);
  EXPECT_EQ(stream.steps, (std::vector<std::uint64_t>{bytes_of(1s), bytes_of(1100ms)}));
  for (std::size_t i = 0; i < stream.errors.size(); ++i) {
    EXPECT_NEAR(stream.errors[i], 0.0, i >= 50 && i < 55 ? 1.001 : 0.001) << i;
  }
}

TEST(CaptureClock, a_jump_the_late_arrivals_led_up_to_moves_the_stamps_from_where_they_began) {
  // A graph that stalled again and again on a busy machine: the arrivals come late at the audio's
  // pace, a little more each time, until they are late enough to wait for a snapshot, which puts
  // them past kCaptureJumpThreshold. The time was lost from the first late arrival on: the audio
  // between it and the one that waited goes by the arrivals after it, not the count from before
  // (early by up to the whole jump: pipewire-pulse lost a click so, 49 ms early). Between two
  // stalls the stamps are as late as the arrivals there (1 ms after the source's latency).
  struct Case {
    const char* name;
    std::vector<Stream::Gap> gaps;
  };
  const Case cases[] = {
      {"one stall of 40 ms", {{bytes_of(1s), 40ms}}},
      {"stalls of 10, 15, 20 and 30 ms", {{bytes_of(1s), 10ms}, {bytes_of(1040ms), 15ms}, {bytes_of(1080ms), 20ms},
                                           {bytes_of(1120ms), 30ms}}},
      {"stalls of 6, 12 and 52 ms", {{bytes_of(1s), 6ms}, {bytes_of(1060ms), 12ms}, {bytes_of(1140ms), 52ms}}},
      // The refresh sees the jump after three late arrivals, before the slip watch decides: the
      // late audio waits from where they began, and the jump starts there too.
      {"stalls of 12 ms, 20 ms apart, before a refresh", {{bytes_of(1020ms), 12ms}, {bytes_of(1040ms), 12ms},
                                                           {bytes_of(1060ms), 12ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream;
    stream.steady(0, bytes_of(1s));
    stream.gaps = c.gaps;
    stream.steady(bytes_of(1s), bytes_of(3s));
    ASSERT_EQ(stream.errors.size(), 150u);
    std::vector<std::uint64_t> gap_starts;
    for (const auto& gap : c.gaps) gap_starts.push_back(gap.at);
    EXPECT_EQ(stream.steps, gap_starts);
    for (std::size_t i = 0; i < stream.errors.size(); ++i) {
      const bool between = i >= 50 && i * kChunk < c.gaps.back().at;
      EXPECT_NEAR(stream.errors[i], 0.0, between ? 1.001 : 0.001) << i;
    }
  }
}

TEST(CaptureClock, a_slip_that_a_fragment_late_by_chance_leads_is_followed) {
  // Audio that comes 3 ms after the stamps is on time; a fragment that comes 4.5 ms after them by
  // chance just before the device slips leads the late arrivals. The slip is judged by the later
  // of them: taken by the earliest, it passed for a clock that runs slow, and the audio after it
  // went out early by the slip until the next arrivals decided it (pipewire-pulse: 19 ms early for
  // 160 ms). The fragment late by chance stands as late as it came.
  for (const auto slip : {11ms, 15ms, 25ms}) {
    SCOPED_TRACE(slip.count());
    Stream stream;
    stream.delivery = 3ms;
    stream.steady(0, bytes_of(1s));
    stream.arrive(bytes_of(1020ms), stream.truth(bytes_of(1020ms) - 1) + kLatency + 4500us);
    stream.gaps.push_back({bytes_of(1020ms), slip});
    stream.steady(bytes_of(1020ms), bytes_of(3s));
    ASSERT_EQ(stream.errors.size(), 150u);
    EXPECT_NE(std::find(stream.steps.begin(), stream.steps.end(), bytes_of(1020ms)), stream.steps.end());
    for (std::size_t i = 0; i < stream.errors.size(); ++i) {
      EXPECT_NEAR(stream.errors[i], 0.0, i == 50 ? 4.501 : 0.001) << i;
    }
  }
}

TEST(CaptureClock, a_stall_that_sends_its_first_fragments_together_is_followed_as_a_slip) {
  // pipewire-pulse's graph stalls and then sends the fragments it owed at once, the rest at the
  // audio's pace as late as the stall: that is no program held up, and the stamps follow the
  // stall from where it began (taken for a burst, the audio went out early by it, a click 27 ms).
  for (const auto stall : {27ms, 45ms}) {
    SCOPED_TRACE(stall.count());
    Stream stream;
    stream.steady(0, bytes_of(1s));
    stream.gaps.push_back({bytes_of(1s), stall});
    constexpr std::uint64_t kTogether = 3;
    const std::uint64_t paced_from = bytes_of(1s) + kTogether * kChunk;
    const auto sent = stream.truth(paced_from - 1) + kLatency + stream.delivery;
    for (std::uint64_t end = bytes_of(1s) + kChunk; end <= paced_from; end += kChunk) stream.arrive(end, sent);
    stream.steady(paced_from, bytes_of(3s));
    ASSERT_EQ(stream.errors.size(), 150u);
    EXPECT_EQ(stream.steps, std::vector<std::uint64_t>{bytes_of(1s)});
    for (std::size_t i = 0; i < stream.errors.size(); ++i) EXPECT_NEAR(stream.errors[i], 0.0, 0.001) << i;
  }
}

TEST(CaptureClock, a_gap_too_short_to_tell_from_late_snapshots_is_slewed_into) {
  constexpr auto kGap = 3ms;  // below kCaptureSlip
  Stream stream;
  stream.steady(0, bytes_of(1s));
  stream.gaps.push_back({bytes_of(1s), kGap});
  stream.steady(bytes_of(1s), bytes_of(16s));
  for (const auto& outcome : stream.outcomes) EXPECT_NE(outcome.effect, SnapshotEffect::Jumped);
  EXPECT_NEAR(stream.errors.back(), 0, 0.001);
  // The stamps never move more than 0.1 ms against the count from one chunk to the next (the
  // errors change by the gap itself where it lies, at chunk 50).
  for (std::size_t i = 1; i < stream.errors.size(); ++i) {
    const double truth_step = i == 50 ? -static_cast<double>(kGap.count()) : 0;
    EXPECT_LT(std::abs(stream.errors[i] - stream.errors[i - 1] - truth_step), 0.11) << i;
  }
}

TEST(CaptureClock, the_stamps_follow_a_device_clock_that_drifts) {
  // A device whose clock runs slow or fast against the steady clock: by the count, its bytes come
  // later and later (or sooner), 60 ms apart after a minute at 1,000 ppm. The stamps follow without
  // a jump, and once the drift has shown over a few seconds, without lagging behind it either: the
  // earlier snapshots the stamps go by are taken forward by the drift since. With snapshots late
  // by up to a 10 ms block, the slow device's arrivals stand later than the stamps by more than a
  // missed graph cycle, but a little more each second, never a step: no slip.
  struct Case {
    std::int64_t ppm;
    bool late_snapshots;
    double settled_ms;  // the worst from 30 s on
  };
  for (const auto& [ppm, late_snapshots, settled_ms] :
       {Case{200, false, 1.5}, Case{1000, false, 1.5}, Case{-1000, false, 1.5}, Case{1000, true, 10.0}}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm slow" + (late_snapshots ? ", snapshots late" : ""));
    Stream stream;
    stream.slow_ppm = ppm;
    std::minstd_rand random(7);
    if (late_snapshots) {
      stream.delivery = 3ms;
      stream.answer = [&](Clock::time_point now) -> std::optional<CaptureSnapshot> {
        auto snapshot = stream.exact_snapshot(now + 1ms);
        snapshot.at += std::chrono::microseconds(random() % 10'000);
        return snapshot;
      };
    }
    stream.steady(0, bytes_of(60s));
    for (const auto& outcome : stream.outcomes) EXPECT_NE(outcome.effect, SnapshotEffect::Jumped);
    EXPECT_TRUE(stream.steps.empty());
    double settled = 0;
    for (std::size_t i = 0; i < stream.errors.size(); ++i) {
      EXPECT_LT(std::abs(stream.errors[i]), late_snapshots ? 10.0 : 5.0) << i;
      if (i >= 1500) settled = std::max(settled, std::abs(stream.errors[i]));  // from 30 s on
    }
    EXPECT_LT(settled, settled_ms);
    for (std::size_t i = 1; i < stream.errors.size(); ++i) {
      EXPECT_LT(std::abs(stream.errors[i] - stream.errors[i - 1]), 0.125) << i;
    }
    std::printf("%lld ppm slow%s: worst %.2f ms, from 30 s on %.2f ms\n", static_cast<long long>(ppm),
                late_snapshots ? ", snapshots late" : "", max_abs(stream.errors), settled);
  }
}

TEST(CaptureClock, without_an_answer_the_waiting_audio_goes_with_the_best_estimate) {
  Stream stream;
  stream.steady(0, bytes_of(1s));
  stream.answer = [](Clock::time_point) { return std::nullopt; };
  // Half a second of audio a second old: it looks late, and the server does not answer.
  const auto resumed = stream.truth(bytes_of(2500ms)) + kLatency;
  stream.arrive(bytes_of(1500ms), resumed);
  EXPECT_TRUE(stream.clock.holding(stream.now));
  EXPECT_EQ(stream.errors.size(), 50u);
  // Asked again, though not at once.
  EXPECT_FALSE(stream.clock.wants_snapshot(resumed + 39ms));
  EXPECT_TRUE(stream.clock.wants_snapshot(resumed + 40ms));
  stream.cut_chunks(bytes_of(1500ms), resumed + kCaptureSnapshotWait);
  EXPECT_FALSE(stream.clock.holding(resumed + kCaptureSnapshotWait));
  ASSERT_EQ(stream.errors.size(), 75u);
  EXPECT_LT(max_abs(stream.errors), 0.001);  // by the count, which was right here
}

TEST(CaptureClock, with_no_snapshot_at_all_the_newest_byte_counts_as_captured_when_it_arrived) {
  Stream stream;
  stream.answer = [](Clock::time_point) { return std::nullopt; };
  const auto now = kStart + 100ms;
  stream.clock.arrived(3 * kChunk, now);
  EXPECT_EQ(stream.clock.estimate(kChunk), now - 40ms);
  ASSERT_FALSE(stream.clock.stamp(0, kChunk, now));
  auto stamp = stream.clock.stamp(0, kChunk, now + kCaptureSnapshotWait);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->at, now - 60ms);
  // A snapshot then replaces the guess for the chunks still to come.
  stream.clock.snapshot({kStart + 60ms + kLatency, 3 * kChunk, kLatency});
  EXPECT_EQ(stream.clock.stamp(kChunk, kChunk, now + kCaptureSnapshotWait)->at, kStart + 20ms);
}

TEST(CaptureClock, a_slip_inside_a_held_backlog_is_followed_once_the_audio_after_it_agrees) {
  // The program held 1.5 s while the device's time slipped (pipewire-pulse losing part of the
  // backlog it kept): the backlog comes in a burst, late as a whole, and the audio after it stays
  // late by the slip. The arrivals just before the late ones are the burst's, as late: the step
  // is judged against the last that came on time, from before the hold.
  for (const auto slip : {5ms, 11ms, 21ms}) {
    SCOPED_TRACE(slip.count());
    Stream stream;
    stream.steady(0, bytes_of(1s));
    stream.gaps.push_back({bytes_of(1750ms), slip});
    const auto resumed = stream.truth(bytes_of(2500ms)) + kLatency;
    for (std::uint64_t end = bytes_of(1s) + kChunk; end <= bytes_of(2500ms); end += kChunk) {
      stream.arrive(end, resumed + std::chrono::microseconds((end - bytes_of(1s)) / kChunk * 50));
    }
    stream.steady(bytes_of(2500ms), bytes_of(8s));
    ASSERT_EQ(stream.errors.size(), 400u);
    for (std::size_t i = 150; i < stream.errors.size(); ++i) EXPECT_NEAR(stream.errors[i], 0.0, 2.001) << i;  // from 3 s
    for (std::size_t i = 200; i < stream.errors.size(); ++i) EXPECT_NEAR(stream.errors[i], 0.0, 0.001) << i;  // from 4 s
  }
}

}  // namespace
}  // namespace orvel::recording
