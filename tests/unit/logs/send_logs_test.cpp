/*
 * Drives the send_logs command with JSON argument records. For each case it checks either the
 * error text the command returns or the single event it logs under the frontend_logs target.
 * Events are collected through the capture helper and taken after every call, so each case sees
 * only its own.
 */
#include <gtest/gtest.h>

#include "event_capture.h"
#include "logs/log_commands.h"

namespace orvel::logs {
namespace {

struct SendCase {
  const char* args;
  // Either the answer's error text, or the event written: level, message and extra_json.
  const char* error = nullptr;
  // Trace is not among the accepted frontend levels, so here it is only the unused default for
  // error cases.
  Level level = Level::Trace;
  const char* message = nullptr;
  const char* extra_json = nullptr;
};

TEST(SendLogs, arguments_give_one_frontend_event_or_the_dispatcher_error) {
  // Installs the capturing pipeline once; later tests in the same process reuse it.
  test::capture_events();
  const SendCase cases[] = {
      {R"({"message":"hello","level":"info","extra":{"reason":"offline"}})", nullptr, Level::Info,
       "[Frontend] hello", R"({"reason":"offline"})"},
      {R"({"message":"m","level":"debug"})", nullptr, Level::Debug, "[Frontend] m", "null"},
      {R"({"message":"m","level":"warn","extra":null})", nullptr, Level::Warn, "[Frontend] m", "null"},
      {R"({"message":"m","level":"error","extra":[1, 2]})", nullptr, Level::Error, "[Frontend] m", "[1,2]"},
      {R"({"message":"","level":{"info":null},"extra":"x"})", nullptr, Level::Info, "[Frontend] ", R"("x")"},
      {R"({"message":"[Store] saved","level":"info","extra":{"b":1,"a":2.5}})", nullptr, Level::Info,
       "[Frontend] [Store] saved", R"({"a":2.5,"b":1})"},
      // Nothing from the page can start a log line of its own or a terminal sequence.
      {R"({"message":"a\n2026-01-01 ERROR forged\r\u001b[31mred\u009b","level":"info","extra":{"k\u007f":"\u0085\n"}})",
       nullptr, Level::Info, "[Frontend] a\\n2026-01-01 ERROR forged\\r\\u{1b}[31mred\\u{9b}",
       R"({"k\u007f":"\u0085\n"})"},
      {R"({"message":"m","level":"warning"})",
       "invalid args `level` for command `send_logs`: unknown variant `warning`, expected one of `error`, "
       "`warn`, `info`, `debug`"},
      {R"({"message":"m","level":"INFO"})",
       "invalid args `level` for command `send_logs`: unknown variant `INFO`, expected one of `error`, "
       "`warn`, `info`, `debug`"},
      {R"({"message":"m","level":3})",
       "invalid args `level` for command `send_logs`: invalid type: integer `3`, expected string or map"},
      {R"({"message":"m","level":{"info":1}})",
       "invalid args `level` for command `send_logs`: invalid type: integer `1`, expected unit"},
      {R"({"message":"m","level":{}})",
       "invalid args `level` for command `send_logs`: invalid value: map, expected map with a single key"},
      {R"({"message":5,"level":"info"})",
       "invalid args `message` for command `send_logs`: invalid type: integer `5`, expected a string"},
      {R"({"message":null,"level":"info"})",
       "invalid args `message` for command `send_logs`: invalid type: null, expected a string"},
      // Arguments are read in order: a missing message is named even when the level is bad too.
      {R"({"level":"warning"})", "command send_logs missing required key message"},
      {R"({"message":"m"})", "command send_logs missing required key level"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The answer is null on success. The level may be a plain string or a single-key map such as
    // {"info":null}, and extra is re-serialised with sorted keys, as the {"b":1,"a":2.5} case
    // shows.
    const auto answer = send_logs_command(core::json::Record::parse(c.args));
    // Taken in error cases too, which must have logged nothing.
    const auto events = test::take_events();
    if (c.error) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), c.error);
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "frontend_logs");
    EXPECT_EQ(events[0].level, c.level);
    // Messages gain the [Frontend] prefix and have their control characters escaped, while extra
    // keeps only JSON's own escapes.
    EXPECT_EQ(events[0].message, c.message);
    // Whatever extra holds, even when absent or null, becomes one string field named extra_json,
    // which reads "null" when extra is missing.
    ASSERT_EQ(events[0].fields.size(), 1u);
    EXPECT_EQ(events[0].fields[0].name, "extra_json");
    EXPECT_EQ(std::get<std::string>(events[0].fields[0].value), c.extra_json);
    // The event's source location is the command's file, not this test's.
    EXPECT_TRUE(std::string_view(events[0].location.file_name()).ends_with("log_commands.cpp"));
  }
}

}  // namespace
}  // namespace orvel::logs
