// Wall-clock helpers: milliseconds and seconds since the Unix epoch, and strftime patterns
// ("%Y-%m-%d", "%Y-%m-%d_%H-%M-%S") in local time or UTC.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvel::core {

using SystemTime = std::chrono::system_clock::time_point;

// Whole units since 1970-01-01T00:00:00Z, rounded down (an instant before it is negative).
std::int64_t unix_millis(SystemTime at);
std::int64_t unix_seconds(SystemTime at);
std::int64_t now_unix_millis();

std::string format_local(SystemTime at, std::string_view pattern);
std::string format_utc(SystemTime at, std::string_view pattern);

}  // namespace orvel::core
