// The structured log facade used by every subsystem.
//
//   logs::info(kLogTarget, "Recording started: {}", filename);
//   logs::warn(kLogTarget, {{"device", id}, {"code", 3}}, "Device lost");
//
// A target is "orvel_recorder_lib" followed by the module path ("orvel_recorder_lib::audio::devices"),
// or "frontend_logs" / "remote_logging". The pipeline behind it (filter, formatter, file, forwarding)
// lives in pipeline.h; before it is installed events go to standard error.
// Never put a token, a callback URL or an upload URL into a log event.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::logs {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string n, I v)
      : name(std::move(n)),
        value(std::is_signed_v<I> ? FieldValue(static_cast<std::int64_t>(v))
                                  : FieldValue(static_cast<std::uint64_t>(v))) {}
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::source_location location;
};

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Hands one event to the installed pipeline (or standard error when there is none).
void dispatch(Event event);

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

using Fields = std::vector<Field>;

// A format string that also remembers where it was written.
template <class... A>
struct Format {
  fmt::format_string<A...> text;
  std::source_location location;

  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval Format(const S& s, std::source_location loc = std::source_location::current())
      : text(s), location(loc) {}
};

template <class... A>
void log(Level level, std::string_view target, Fields fields, Format<std::type_identity_t<A>...> format,
         A&&... args) {
  if (!enabled(level, target)) return;
  dispatch(Event{level, std::string(target), fmt::format(format.text, std::forward<A>(args)...),
                 std::move(fields), format.location});
}

#define ORVEL_LOG_LEVEL_FUNCTION(name, level)                                                     \
  template <class... A>                                                                           \
  void name(std::string_view target, Format<std::type_identity_t<A>...> format, A&&... args) {    \
    log(level, target, {}, format, std::forward<A>(args)...);                                     \
  }                                                                                               \
  template <class... A>                                                                           \
  void name(std::string_view target, Fields fields, Format<std::type_identity_t<A>...> format,    \
            A&&... args) {                                                                        \
    log(level, target, std::move(fields), format, std::forward<A>(args)...);                      \
  }
ORVEL_LOG_LEVEL_FUNCTION(error, Level::Error)
ORVEL_LOG_LEVEL_FUNCTION(warn, Level::Warn)
ORVEL_LOG_LEVEL_FUNCTION(info, Level::Info)
ORVEL_LOG_LEVEL_FUNCTION(debug, Level::Debug)
ORVEL_LOG_LEVEL_FUNCTION(trace, Level::Trace)
#undef ORVEL_LOG_LEVEL_FUNCTION

}  // namespace orvel::logs

