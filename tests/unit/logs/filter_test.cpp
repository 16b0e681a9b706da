/*
 * Checks how a directive list such as "debug,glib=info" becomes a filter: which directive governs
 * a target, which level it sets, how unparsable directives are rejected, and the most verbose
 * level any directive allows.
 */
#include "logs/filter.h"

#include <gtest/gtest.h>

namespace orvel::logs {
namespace {

// One row: the directive text, an event's level and target, and whether the filter should let that
// event through.
struct FilterCase {
  const char* directives;
  Level level;
  const char* target;
  bool enabled;
};

TEST(Filter, directives_choose_the_longest_matching_target) {
  // With "info,orvel_recorder_lib=warn,orvel_recorder_lib::audio=trace", a target under ::audio
  // takes trace, other orvel_recorder_lib targets take warn, and remote_logging falls back to
  // info. Moving the global directive to another place in the list does not change this.
  const FilterCase cases[] = {
      {"debug,glib=info", Level::Debug, "orvel_recorder_lib::audio", true},
      {"debug,glib=info", Level::Trace, "orvel_recorder_lib::audio", false},
      {"debug,glib=info", Level::Debug, "glib::GLib-GIO", false},
      {"debug,glib=info", Level::Info, "glib::WebKit", true},
      {"warn", Level::Info, "frontend_logs", false},
      {"warn", Level::Error, "frontend_logs", true},
      // A target alone enables every level; a prefix applies to every target that begins with it.
      {"orvel_recorder_lib", Level::Trace, "orvel_recorder_lib::logs", true},
      {"orvel_recorder_lib", Level::Error, "frontend_logs", false},
      {"info,orvel_recorder_lib=warn,orvel_recorder_lib::audio=trace", Level::Trace,
       "orvel_recorder_lib::audio::devices", true},
      {"info,orvel_recorder_lib=warn,orvel_recorder_lib::audio=trace", Level::Info, "orvel_recorder_lib::logs",
       false},
      {"info,orvel_recorder_lib=warn,orvel_recorder_lib::audio=trace", Level::Info, "remote_logging", true},
      {"orvel_recorder_lib::audio=trace,info,orvel_recorder_lib=warn", Level::Info, "orvel_recorder_lib::logs",
       false},
      // Levels are case-insensitive; off silences; the later directive for a target wins.
      {"INFO", Level::Info, "x", true},
      {"off", Level::Error, "x", false},
      {"x=off,x=debug", Level::Debug, "x", true},
      {"", Level::Error, "x", false},
      {" debug , glib = warn ", Level::Info, "glib::Gtk", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Filter::parse(c.directives).enabled(c.level, c.target), c.enabled)
        << c.directives << " / " << level_name(c.level) << " / " << c.target;
  }
}

TEST(Filter, directives_that_do_not_parse_are_reported_and_skipped) {
  std::vector<std::string> rejected;
  // Three directives are rejected: an unknown level, an empty target, and a target with a space
  // inside it. The remaining directives still apply.
  const Filter filter = Filter::parse("info,glib=loud,=debug,a b,frontend_logs=debug", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"glib=loud", "=debug", "a b"}));
  EXPECT_TRUE(filter.enabled(Level::Debug, "frontend_logs"));
  EXPECT_TRUE(filter.enabled(Level::Info, "glib::Gtk"));
  // glib falls back to the global info, because its own directive was dropped.
  EXPECT_FALSE(filter.enabled(Level::Debug, "glib::Gtk"));
}

TEST(Filter, max_level_is_the_most_verbose_directive) {
  EXPECT_EQ(Filter::parse("debug,glib=info").max_level(), LevelFilter::Debug);
  // The target-specific trace outranks the global warn.
  EXPECT_EQ(Filter::parse("warn,orvel_recorder_lib::audio=trace").max_level(), LevelFilter::Trace);
  EXPECT_EQ(Filter::parse("off").max_level(), LevelFilter::Off);
}

}  // namespace
}  // namespace orvel::logs
