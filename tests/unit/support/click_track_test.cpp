// The click measure on a take with a pause, built from the click track itself: what the measure
// finds must be what the file holds, whatever the pause cut; the time a device lost, from the
// reference's clicks; and when the reference's reads say each sample reached its source.
#include "support/click_track.h"
#include "support/pulse_fixture.h"
#include "support/read_timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Clock::duration secs(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

struct PausedTake {
  std::string name;
  double pause_at, resume_at;  // seconds after the start
  // The player held up this long in the pause (a busy machine): the clicks after it come later.
  double held;
};

TEST(ClickPlacement, a_click_after_a_resume_is_told_apart_from_the_one_before_the_pause) {
  const PausedTake takes[] = {
      // The pause cuts click 16 4 ms in; click 24 reaches the device 7 ms after the resume.
      {"a click cut by the pause, the next just after the resume", 4.004, 6.005, 0.012},
      // Click 16 ends well before the pause; click 24 stands 106 ms after it in the file.
      {"the click after the resume within a click's quiet span of the last before the pause", 4.1, 6.1, 0.106},
  };
  constexpr double kSeconds = 8, kHeldFrom = 5;
  const auto track = click_track(kSeconds, kTestRate);
  const Clock::time_point start(100s);
  for (const auto& take : takes) {
    SCOPED_TRACE(take.name);
    std::map<long, Clock::time_point> reference;
    for (long n = 0; n * 0.25 < kSeconds - 1; ++n) {
      const double at = n * 0.25;
      reference[n] = start + secs(at >= kHeldFrom ? at + take.held : at);
    }
    // Up to the pause, then from the resume on, which the player reaches `held` late.
    const auto sample = [](double s) { return static_cast<std::ptrdiff_t>(s * kTestRate); };
    std::vector<float> file(track.begin(), track.begin() + sample(take.pause_at));
    file.insert(file.end(), track.begin() + sample(take.resume_at - take.held), track.begin() + sample(kSeconds - 1));
    const std::vector<Stretch> stretches = {{start, start + secs(take.pause_at)},
                                            {start + secs(take.resume_at), start + secs(kSeconds - 1 + take.held)}};
    const auto cut = [&](long n) {
      const auto at = reference.at(n);
      return (at < stretches[0].to && at + kClickLength > stretches[0].to) ||
             (at < stretches[1].from && at + kClickLength > stretches[1].from);
    };

    const auto placement = check_placement(reference, file, kTestRate, stretches, 0.010, cut);
    EXPECT_TRUE(placement.holds_all()) << placement.describe();
    EXPECT_TRUE(placement.offsets.contains(24)) << "the first click after the resume";
    EXPECT_LT(placement.worst, 0.002);
  }
}

// A take of the track paused and resumed once, as a recording joins it: the audio after the
// resume goes on at the pause's place, rounded to a whole frame.
TEST(ClickPlacement, the_clicks_either_side_of_a_pause_are_each_judged_on_their_own) {
  const Clock::time_point t0{};
  const auto end = 12s;
  const std::vector<float> track = click_track(std::chrono::duration<double>(end).count(), kTestRate);
  const auto sample = [](Clock::duration at) { return static_cast<std::ptrdiff_t>(std::llround(seconds(at) * kTestRate)); };
  std::map<long, Clock::time_point> reference;
  for (long n = 0; n * kClickInterval + kClickLength <= end; ++n) reference[n] = t0 + n * kClickInterval;

  struct Case {
    const char* name;
    Clock::duration pause, resume;
    std::set<long> cut;       // by the pause or the resume: may or may not be in the file
    std::set<long> lost;      // left out of the file
    std::vector<long> missing;
    const char* told;
  };
  const Case cases[] = {
      // Click 20 began 34 ms before the pause, click 33 15 ms after the resume: 49 ms apart in the file.
      {"a click right after the resume", 5034ms, 8235ms, {}, {}, {}, ""},
      {"the same click lost", 5034ms, 8235ms, {}, {33}, {33}, "first missing: click 33, 15.0 ms after stretch 2 began"},
      // The file goes on with the tail of click 41, at a join between two frames.
      {"a click the resume cut", 5034010us, 10255ms, {41}, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> file(track.begin(), track.begin() + sample(c.pause));
    file.insert(file.end(), track.begin() + sample(c.resume), track.end());
    for (long n : c.lost) {
      const auto at = file.begin() + sample(c.pause) + sample(n * kClickInterval - c.resume);
      std::fill(at, at + sample(kClickLength), 0.0f);
    }
    const auto placement = check_placement(reference, file, kTestRate, {{t0, t0 + c.pause}, {t0 + c.resume, t0 + end}},
                                           0.002, [&](long n) { return c.cut.contains(n); });
    EXPECT_EQ(placement.missing, c.missing);
    EXPECT_TRUE(placement.misplaced.empty() && placement.strays.empty()) << placement.describe();
    EXPECT_NE(placement.describe().find(c.told), std::string::npos) << placement.describe();
  }
}

TEST(ClickReference, the_time_a_device_lost_is_what_the_clicks_came_later_than_the_track_between_two_instants) {
  struct Case {
    const char* name;
    // Each click's number and when it reached the source, in seconds.
    std::vector<std::pair<long, double>> clicks;
    double lost_ms;
  };
  const Case cases[] = {
      {"on time, within the reference's jitter", {{3, 0.0}, {4, 0.252}, {5, 0.499}, {6, 0.751}, {7, 1.0}}, 0},
      {"the graph stood still 96 ms once", {{3, 0.0}, {4, 0.25}, {5, 0.596}, {6, 0.846}, {7, 1.096}}, 96},
      {"twice, and a click heard cut", {{3, 0.0}, {4, 0.296}, {6, 0.846}, {7, 1.096}}, 96},
      {"before `from` or after `to`: not counted", {{3, -0.5}, {4, 0.0}, {5, 0.25}, {6, 0.5}, {7, 1.2}}, 0},
  };
  const Clock::time_point zero{};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<long, Clock::time_point> clicks;
    for (const auto& [n, at] : c.clicks) clicks[n] = zero + secs(at);
    EXPECT_NEAR(seconds(time_lost(clicks, zero, zero + secs(1.0))) * 1000, c.lost_ms, 0.01);
  }
}

// A source read in 10 ms fragments, each read a little late by turns (one in five on time), over
// 3 s of audio from 10 s on the clock: every sample must be dated when it reached the source.
TEST(ReadTimeline, a_sample_is_dated_when_it_reached_the_source) {
  struct Case {
    const char* name;
    // From each second of audio on, how much later than its count it reached the source: a step
    // of a few tens of ms is a loss (the graph stood still), one of a second a stop (a new run).
    std::vector<std::pair<double, double>> late;
    // The reader held up over this stretch of the clock (seconds): what came in it is read at its end.
    double held_from = 0, held_to = 0;
  };
  const Case cases[] = {
      {"in real time", {{0, 0}}},
      {"the device stopped for a second", {{0, 0}, {2.0, 1.0}}},
      {"a loss of 44 ms half a second before the device stopped", {{0, 0}, {1.5, 0.044}, {2.0, 1.0}}},
      // The last 50 ms of the run come in one burst, up to 80 ms late.
      {"the reader held as the device stopped", {{0, 0}, {2.0, 1.0}}, 11.95, 12.04},
      {"a loss, then the reader held as the device stopped", {{0, 0}, {1.5, 0.044}, {2.0, 1.0}}, 12.004, 12.05},
  };
  constexpr std::size_t kFragment = kTestRate / 100;
  constexpr double kSeconds = 3, kJitterMs[] = {0, 0.7, 2.1, 0.3, 1.4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reached = [&](std::size_t sample) {
      const double a = static_cast<double>(sample) / kTestRate;
      double late = 0;
      for (const auto& [from, by] : c.late) late = a >= from ? by : late;
      return 10 + a + late;
    };
    ReadTimeline timeline(kTestRate);
    for (std::size_t end = kFragment, i = 0; end <= kSeconds * kTestRate; end += kFragment, ++i) {
      double at = reached(end - 1) + kJitterMs[i % std::size(kJitterMs)] / 1000;
      if (at >= c.held_from && at < c.held_to) at = c.held_to;
      timeline.add(kFragment, secs(at));
    }
    const auto stops = std::count_if(c.late.begin(), c.late.end(), [](const auto& step) { return step.second >= 1; });
    EXPECT_EQ(timeline.runs().size(), static_cast<std::size_t>(1 + stops));

    // Every 20 ms of audio, but the last run's end: nothing after it tells when that reached the source.
    double worst_ms = 0, worst_at = 0;
    for (double a = 0.005; a < kSeconds - 0.1; a += 0.02) {
      const auto sample = static_cast<std::size_t>(std::llround(a * kTestRate));
      const double off_ms = (seconds(timeline.time_of(sample)) - reached(sample)) * 1000;
      if (std::fabs(off_ms) > std::fabs(worst_ms)) worst_ms = off_ms, worst_at = a;
    }
    EXPECT_LT(std::fabs(worst_ms), 0.5) << "audio at " << worst_at << " s dated " << worst_ms << " ms off";
  }
}

}  // namespace
}  // namespace orvel::test
