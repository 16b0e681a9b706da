#include "core/time_format.h"

#include <ctime>
#include <vector>

namespace orvel::core {
namespace {

std::string format_tm(const std::tm& parts, std::string_view pattern) {
  if (pattern.empty()) return {};
  const std::string format(pattern);
  // strftime gives 0 both for "too small" and for an empty result; grow a few times, then
  // accept the empty text (a pattern such as "%p" may legitimately produce nothing).
  for (std::size_t size = 64 + format.size() * 4; size <= 65536; size *= 4) {
    std::vector<char> buffer(size);
    std::size_t written = std::strftime(buffer.data(), buffer.size(), format.c_str(), &parts);
    if (written > 0) return std::string(buffer.data(), written);
  }
  return {};
}

}  // namespace

std::int64_t unix_millis(SystemTime at) {
  return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::int64_t unix_seconds(SystemTime at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::int64_t now_unix_millis() { return unix_millis(std::chrono::system_clock::now()); }

std::string format_local(SystemTime at, std::string_view pattern) {
  std::time_t seconds = static_cast<std::time_t>(unix_seconds(at));
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return format_tm(parts, pattern);
}

std::string format_utc(SystemTime at, std::string_view pattern) {
  std::time_t seconds = static_cast<std::time_t>(unix_seconds(at));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return format_tm(parts, pattern);
}

}  // namespace orvel::core
