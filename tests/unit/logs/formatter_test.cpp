/*
 * Checks the text form of a log event. That form is a UTC timestamp to the microsecond, the level
 * padded to five characters, then target, message and name=value fields, with ANSI colour when
 * asked. Also checks how single field values are escaped.
 */
#include "logs/formatter.h"

#include <gtest/gtest.h>

namespace orvel::logs {
namespace {

using namespace std::chrono;

// 2026-12-13 18:53:14.123456 as a system_clock point, so the microsecond part appears in the
// output.
const auto kTime = sys_days{2026y / 12 / 13} + 18h + 53min + 14s + 123456us;

Event event_with_fields() {
  return Event{Level::Warn, "orvel_recorder_lib::audio", "Device lost",
               {{"device", "mic \"A\""}, {"code", 3}, {"ok", false}, {"ratio", 0.5}}, {}};
}

TEST(Formatter, plain_line_has_utc_time_level_target_message_and_fields) {
  EXPECT_EQ(format_line(event_with_fields(), kTime, false),
            "2026-12-13T18:53:14.123456Z  WARN orvel_recorder_lib::audio: Device lost "
            "device=\"mic \\\"A\\\"\" code=3 ok=false ratio=0.5\n");
}

TEST(Formatter, colour_wraps_the_parts_in_escapes) {
  const std::string line = format_line(Event{Level::Error, "t", "m", {{"f", 1}}, {}}, kTime, true);
  EXPECT_EQ(line,
            "\x1b[2m2026-12-13T18:53:14.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m m "
            "\x1b[3mf\x1b[0m\x1b[2m=\x1b[0m1\n");
}

TEST(Formatter, field_values_escape_control_characters_and_name_non_finite_numbers) {
  EXPECT_EQ(field_text(std::string("a\nb\x1b")), "\"a\\nb\\u{1b}\"");
  EXPECT_EQ(field_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(field_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(field_text(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
}

}  // namespace
}  // namespace orvel::logs
