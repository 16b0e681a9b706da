// The click measure on a take with a pause, built from the click track itself: what the measure
// finds must be what the file holds, whatever the pause cut; and the time a device lost, from the
// reference's clicks.
#include "support/click_track.h"
#include "support/pulse_fixture.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orvel::test
