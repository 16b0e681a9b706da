/*
 * Checks two steps of remote log shipping: forwarded_record decides by level and target whether an
 * event is shipped and builds its message, level and JSON extras, and build_log_record turns such
 * a record, the session context and a time into a compact JSON body. Events all come from one
 * helper, so their call site is the same line of this file. The LogRecord fixture saves and
 * restores TZ around each test, because the body's timestamp is local time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "deployment.h"
#include "logs/remote_log_layer.h"

namespace orvel::logs {
namespace {

constexpr const char* kApp = "orvel_recorder_lib::audio::recording::control";

// source_location::current() is called in this body, not as a default argument, so every event
// reports this line of this file as its call site.
Event event(Level level, std::string target, std::string message = "hello", Fields fields = {}) {
  return Event{level, std::move(target), std::move(message), std::move(fields), std::source_location::current()};
}

// Info and above pass for the listed names; frontend_logs passes with its '::' children but not as
// frontend_logsx, and remote_logging is held back even at Error.
TEST(ForwardedRecord, forwards_info_and_above_of_our_own_and_the_interface_targets) {
  struct Case {
    Level level;
    const char* target;
    bool forwarded;
  };
  for (const Case& c : {
           Case{Level::Info, kApp, true},
           Case{Level::Warn, kApp, true},
           Case{Level::Error, "orvel_recorder_lib", true},
           Case{Level::Info, "orvel_recorder", true},
           Case{Level::Debug, kApp, false},
           Case{Level::Trace, kApp, false},
           Case{Level::Info, "frontend_logs", true},
           Case{Level::Info, "frontend_logs::ui", true},
           Case{Level::Info, "frontend_logsx", false},
           Case{Level::Error, "remote_logging", false},
           Case{Level::Error, "remote_logging::x", false},
           Case{Level::Info, "libcurl", false},
           Case{Level::Error, "Gtk", false},
           Case{Level::Info, "Orvel_recorder", false},  // byte-wise, case-sensitive
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(forwarded_record(event(c.level, c.target)).has_value(), c.forwarded);
  }
}

TEST(ForwardedRecord, extras_carry_origin_target_and_call_site) {
  const auto record = forwarded_record(event(Level::Warn, kApp, "Device lost", {{"device", "mic"}, {"code", 3}}));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->message, "Device lost");
  EXPECT_EQ(record->level, LogLevel::Warn);
  const auto& extras = record->extras;
  // logger_origin is fixed text and target is kept as given.
  EXPECT_EQ(extras["logger_origin"], "backend");
  EXPECT_EQ(extras["target"], kApp);
  // This call site lives under tests/, not src/: a file and line, but no module path of ours.
  EXPECT_TRUE(extras["file"].get<std::string>().ends_with("remote_log_layer_test.cpp"));
  EXPECT_GT(extras["line"].get<int>(), 0);
  EXPECT_FALSE(extras.contains("module_path"));
  // Field values keep their JSON types; object comparison ignores key order.
  EXPECT_EQ(extras["fields"], (nlohmann::json{{"code", 3}, {"device", "mic"}}));
}

TEST(ForwardedRecord, messages_and_field_values) {
  // No message: the fixed text; a "message" field that is not text: its JSON.
  EXPECT_EQ(forwarded_record(event(Level::Info, kApp, ""))->message, "Backend log event");
  EXPECT_EQ(forwarded_record(event(Level::Info, kApp, "", {{"message", 42}}))->message, "42");
  const auto record = forwarded_record(event(Level::Info, kApp, "m",
                                             {{"nan", std::nan("")},
                                              {"inf", std::numeric_limits<double>::infinity()},
                                              {"neg", -std::numeric_limits<double>::infinity()},
                                              {"half", 0.5},
                                              {"big", std::uint64_t{18446744073709551615u}},
                                              {"small", std::int64_t{-5}},
                                              {"flag", true},
                                              {"twice", "first"},
                                              {"twice", "last"}}));
  // JSON has no NaN or infinities, so these become text. The largest uint64 stays an exact
  // unsigned number, and for a repeated name the last value wins.
  EXPECT_EQ(record->extras["fields"], (nlohmann::json{{"nan", "NaN"},
                                                      {"inf", "inf"},
                                                      {"neg", "-inf"},
                                                      {"half", 0.5},
                                                      {"big", 18446744073709551615u},
                                                      {"small", -5},
                                                      {"flag", true},
                                                      {"twice", "last"}}));
  // Only the message: no "fields" at all.
  EXPECT_FALSE(forwarded_record(event(Level::Info, kApp))->extras.contains("fields"));
}

TEST(ForwardedRecord, interface_extra_data_is_merged_only_for_frontend_logs) {
  struct Case {
    const char* target;
    const char* extra_json;
    nlohmann::json expected_target;
    bool has_fields;
  };
  for (const Case& c : {
           // Only the exact frontend_logs target merges extra_json, and only when it parses to an
           // object; the key then leaves fields. Null, an array or bad JSON are dropped quietly
           // and the target is kept. A child target merges nothing and keeps extra_json as a plain
           // field.
           Case{"frontend_logs", R"({"target":"ui","route":"/home"})", "ui", false},
           Case{"frontend_logs", "null", "frontend_logs", false},
           Case{"frontend_logs", "[1,2]", "frontend_logs", false},
           Case{"frontend_logs", "{not json", "frontend_logs", false},
           Case{"frontend_logs::ui", R"({"target":"ui"})", "frontend_logs::ui", true},
       }) {
    SCOPED_TRACE(std::string(c.target) + " " + c.extra_json);
    auto record = forwarded_record(event(Level::Info, c.target, "[Frontend] x", {{"extra_json", c.extra_json}}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->extras["target"], c.expected_target);
    EXPECT_EQ(record->extras.contains("fields"), c.has_fields);
    if (c.has_fields) {
      EXPECT_EQ(record->extras["fields"]["extra_json"], c.extra_json);
    }
  }
  // The interface may override every extra, "fields" included (the remaining fields replace it).
  auto record = forwarded_record(event(Level::Info, "frontend_logs", "x",
                                       {{"extra_json", R"({"logger_origin":"frontend","fields":1})"}, {"k", 1}}));
  // Merged keys override any extra; a "fields" key from the interface is then replaced by the
  // fields that remain, here {"k":1}.
  EXPECT_EQ(record->extras["logger_origin"], "frontend");
  EXPECT_EQ(record->extras["fields"], (nlohmann::json{{"k", 1}}));
}

class LogRecord : public testing::Test {
 protected:
  // Keeps the caller's TZ so TearDown can put it back.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  // tzset after restoring makes later local-time conversions in the process follow the restored
  // zone.
  void TearDown() override {
    if (saved_tz_) setenv("TZ", saved_tz_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // tzset is what makes local-time conversion see the new TZ.
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  const SessionContext session{"0b7c7f0e-3d1c-4a53-9a55-1f1f7d0f2f11", "studio", "ann", std::nullopt};
  // 2026-12-13 10:00:00 UTC
  const std::chrono::system_clock::time_point at = std::chrono::system_clock::from_time_t(1797156000);
  std::optional<std::string> saved_tz_;
};

TEST_F(LogRecord, is_compact_with_sorted_keys_and_local_time) {
  zone("UTC");
  const ForwardedRecord record{"Recording started", LogLevel::Info,
                               {{"target", kApp}, {"logger_origin", "backend"}, {"fields", {{"b", 1}}}, {"line", 7}}};
  auto body = build_log_record(record, session, at);
  ASSERT_TRUE(body) << body.error().message;
  // Keys come sorted with no spaces. The level is lower case, app_version is the build's version,
  // and the timestamp is local time without a zone.
  EXPECT_EQ(*body,
            R"({"app_version":")" + std::string(deployment::kVersion) +
                R"(","fields":{"b":1},"hostname":"studio","level":"info","line":7,)"
            R"("logger_origin":"backend","message":"Recording started",)"
            R"("session_id":"0b7c7f0e-3d1c-4a53-9a55-1f1f7d0f2f11","source":"desktop-app",)"
            R"("target":"orvel_recorder_lib::audio::recording::control","timestamp":"2026-12-13 10:00:00","username":"ann"})");
  // POSIX TZ signs are inverted: JST-9 is nine hours ahead of UTC, so 10:00 becomes 19:00.
  zone("JST-9");
  EXPECT_NE(build_log_record(record, session, at)->find(R"("timestamp":"2026-12-13 19:00:00")"), std::string::npos);
}

TEST_F(LogRecord, reserved_keys_in_extras_are_refused_in_a_fixed_order) {
  struct Case {
    nlohmann::json extras;
    const char* refused;  // none: accepted
  };
  // With two reserved keys, the error names the one checked first: message before username,
  // app_version before hostname. A null value is refused like any other; logger_origin, target and
  // fields are allowed.
  const Case cases[] = {
      {{{"level", "x"}}, "level"},
      {{{"username", "x"}, {"message", "y"}}, "message"},
      {{{"hostname", "x"}, {"app_version", 1}}, "app_version"},
      {{{"session_id", nullptr}}, "session_id"},
      {{{"logger_origin", "x"}, {"target", "t"}, {"fields", {}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extras.dump());
    auto body = build_log_record({"m", LogLevel::Error, c.extras}, session, at);
    if (!c.refused) {
      EXPECT_TRUE(body);
      continue;
    }
    ASSERT_FALSE(body);
    // Refusals carry the code forbidden_field and name the key.
    EXPECT_EQ(body.error().code, "forbidden_field");
    EXPECT_EQ(body.error().message, std::string("Extras cannot contain '") + c.refused + "' key");
  }
}

}  // namespace
}  // namespace orvel::logs
