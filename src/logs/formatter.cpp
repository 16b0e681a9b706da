/*
 * Turns one Event into a text line. format_line builds it part by part through styled, which adds
 * an ANSI style and a reset only when colour is on. level_color picks the level's colour, and
 * field_text renders each field value. The result is "<time> <LEVEL> <target>: <message>
 * name=value ..." followed by a line feed.
 */
#include "logs/formatter.h"

#include <fmt/chrono.h>

#include <cmath>

#include "core/debug_text.h"

namespace orvel::logs {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// An enum value outside the five cases gets an empty style, so with colour on the text is followed
// only by the reset.
std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Wraps a part in a style when colour is on.
void styled(std::string& out, bool color, std::string_view style, std::string_view text) {
  if (color) out += style;
  out += text;
  if (color) out += kReset;
}

}  // namespace

std::string field_text(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return core::debug_text(v);
        } else if constexpr (std::is_same_v<T, double>) {
          // Non-finite doubles are spelled NaN, inf or -inf; a value such as 2.5 goes to fmt
          // unchanged.
          if (std::isnan(v)) return "NaN";
          if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
          return fmt::format("{}", v);
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string format_line(const Event& event, std::chrono::system_clock::time_point time, bool color) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // For a time 0.0123456 s past the whole second, micros is 12345, and {:06} prints it as 012345.
  const auto micros = std::chrono::floor<std::chrono::microseconds>(time - seconds).count();
  std::string line;
  line.reserve(96 + event.message.size());
  styled(line, color, kDim, fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, micros));
  line.push_back(' ');
  // Right-aligned to five characters so the levels line up: "INFO" becomes " INFO", and "ERROR"
  // stays as it is.
  styled(line, color, level_color(event.level), fmt::format("{:>5}", level_name(event.level)));
  line.push_back(' ');
  styled(line, color, kDim, event.target);
  styled(line, color, kDim, ":");
  line.push_back(' ');
  line += event.message;
  for (const auto& field : event.fields) {
    line.push_back(' ');
    styled(line, color, kItalic, field.name);
    styled(line, color, kDim, "=");
    line += field_text(field.value);
  }
  line.push_back('\n');
  return line;
}

}  // namespace orvel::logs
