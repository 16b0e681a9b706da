// The judge of where a recording put the clicks of a track, on a file made from the track itself.
#include "support/click_track.h"
#include "support/pulse_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

}  // namespace
}  // namespace orvel::test
