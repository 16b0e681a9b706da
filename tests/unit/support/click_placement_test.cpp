// The judge of where a recording put the clicks of a track, on a file made from the track itself.
#include "support/click_track.h"
#include "support/pulse_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A take paused 34 ms after click 20 began and resumed 15 ms before click 33: in the file the two
// clicks stand 49 ms apart.
TEST(ClickPlacement, a_click_right_after_a_resume_is_told_apart_from_the_one_before_the_pause) {
  const Clock::time_point t0{};
  const auto pause = 5034ms, resume = 8235ms, end = 12000ms;
  const std::vector<float> track = click_track(std::chrono::duration<double>(end).count(), kTestRate);
  const auto sample = [](std::chrono::milliseconds at) { return static_cast<std::ptrdiff_t>(at.count() * kTestRate / 1000); };
  std::map<long, Clock::time_point> reference;
  for (long n = 0; n * kClickInterval + kClickLength <= end; ++n) reference[n] = t0 + n * kClickInterval;
  const std::vector<Stretch> stretches = {{t0, t0 + pause}, {t0 + resume, t0 + end}};

  struct Case {
    const char* name;
    bool click_33_recorded;
    std::vector<long> missing;
    const char* told;
  };
  for (const Case& c : {Case{"recorded", true, {}, ""},
                        Case{"lost", false, {33}, "first missing: click 33, 15.0 ms after stretch 2 began"}}) {
    SCOPED_TRACE(c.name);
    std::vector<float> file(track.begin(), track.begin() + sample(pause));
    file.insert(file.end(), track.begin() + sample(resume), track.end());
    if (!c.click_33_recorded) {
      const auto at = file.begin() + sample(pause) + sample(33 * kClickInterval - resume);
      std::fill(at, at + sample(20ms), 0.0f);
    }
    const auto placement = check_placement(reference, file, kTestRate, stretches, 0.002, [](long) { return false; });
    EXPECT_EQ(placement.expected.size(), reference.size() - 12);  // clicks 21-32 fell in the pause
    EXPECT_EQ(placement.missing, c.missing);
    EXPECT_TRUE(placement.misplaced.empty() && placement.strays.empty()) << placement.describe();
    EXPECT_NE(placement.describe().find(c.told), std::string::npos) << placement.describe();
  }
}

}  // namespace
}  // namespace orvel::test
