/*
 * Checks conversion of system time points to Unix milliseconds and seconds, and strftime-style
 * formatting in UTC and in the local zone.
 */
#include "core/time_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace orvel::core {
namespace {

using namespace std::chrono;

TEST(TimeFormat, epoch_units_round_down) {
  const SystemTime at = SystemTime(milliseconds(1700000000123));
  EXPECT_EQ(unix_millis(at), 1700000000123);
  EXPECT_EQ(unix_seconds(at), 1700000000);
  const SystemTime before = SystemTime(microseconds(-1500));
  // -1500 microseconds is -1.5 ms, which rounds down to -2 ms and -1 s rather than toward zero.
  EXPECT_EQ(unix_millis(before), -2);
  EXPECT_EQ(unix_seconds(before), -1);
  // now_unix_millis is bracketed by two clock readings, so it must lie between them.
  const auto earlier = unix_millis(system_clock::now());
  const auto now = now_unix_millis();
  EXPECT_LE(earlier, now);
  EXPECT_LE(now, unix_millis(system_clock::now()));
}

TEST(TimeFormat, utc_and_local_patterns) {
  const SystemTime at = SystemTime(seconds(1700000000));  // 2023-11-14T22:13:20Z
  EXPECT_EQ(format_utc(at, "%Y-%m-%d_%H-%M-%S"), "2023-11-14_22-13-20");
  EXPECT_EQ(format_utc(at, "%Y%m%d%H%M%S"), "20231114221320");
  EXPECT_EQ(format_utc(at, ""), "");

  setenv("TZ", "IST-5:30", 1);  // +05:30 as a POSIX rule: no time-zone data needed
  tzset();
  // Adding 5:30 to 22:13:20 gives 03:43:20 on the next day.
  EXPECT_EQ(format_local(at, "%Y-%m-%d %H:%M"), "2023-11-15 03:43");
  // TZ is cleared afterwards so later tests see the default zone.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace orvel::core
