// The click measure on a take with a pause, built from the click track itself: what the measure
// finds must be what the file holds, whatever the pause cut.
#include "support/click_track.h"
#include "support/pulse_fixture.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace orvel::test
