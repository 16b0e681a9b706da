/*
 * Builds the stem of a new recording's files and its author text from the stored user and one
 * clock reading. A small UTF-8 decoder, which lets a stray byte stand for itself, lets trimming,
 * character replacement and length cutting work on whole characters while still returning slices
 * of the input. The clock is read through a replaceable function under a mutex, then turned into
 * local calendar fields. recording_file_stem takes the sanitized name, else the sanitized e-mail
 * local part, else "offline", and appends the formatted date.
 */
#include "audio/recording/recording_file_name.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <mutex>
#include <vector>

namespace orvel::recording {

namespace {

constexpr std::string_view kOffline = "offline";
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Keeps the exact source bytes beside the decoded value, so callers can copy or slice the original
// text without re-encoding it.
struct CodePoint {
  char32_t value;
  std::string_view bytes;
};

// Decodes UTF-8; a byte that starts no valid sequence stands for itself.
std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t value = lead;
    // Example: "é" is C3 A9; lead C3 gives length 2 and value 0x03, then (0x03 << 6) | 0x29 =
    // 0xE9. Lead bytes 0x80–0xBF and 0xF8–0xFF keep length 1.
    if (lead >= 0xC0 && lead < 0xE0) {
      length = 2;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
      length = 4;
      value = lead & 0x07;
    }
    // A sequence cut off by the end of the text is invalid; this is checked first so text[i + k]
    // never reads past the end.
    bool valid = length == 1 || i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    // Only the lead byte is consumed, so the following bytes are decoded again on their own.
    if (!valid) {
      length = 1;
      value = lead;
    }
    out.push_back({value, text.substr(i, length)});
    i += length;
  }
  return out;
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_replaced(char32_t c) {
  // C0 controls, DEL and C1 controls; a stray byte 0x80–0x9F decodes as itself and so is replaced
  // too.
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

std::string_view trim_white_space(std::string_view text) {
  const auto points = code_points(text);
  std::size_t first = 0, last = points.size();
  while (first < last && is_white_space(points[first].value)) ++first;
  while (last > first && is_white_space(points[last - 1].value)) --last;
  if (first == last) return {};
  // The views in points slice text, so their pointers give byte offsets into text.
  const auto begin = points[first].bytes.data() - text.data();
  const auto end = points[last - 1].bytes.data() + points[last - 1].bytes.size() - text.data();
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

ClockReading clock_reading_at(std::chrono::system_clock::time_point instant) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections below; unix_ms ignores the
  // time zone.
  localtime_r(&seconds, &local);
  ClockReading clock;
  clock.year = local.tm_year + 1900;
  clock.month = static_cast<unsigned>(local.tm_mon + 1);
  clock.day = static_cast<unsigned>(local.tm_mday);
  clock.hour = static_cast<unsigned>(local.tm_hour);
  clock.minute = static_cast<unsigned>(local.tm_min);
  clock.second = static_cast<unsigned>(local.tm_sec);
  clock.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch()).count();
  return clock;
}

namespace {
std::mutex clock_mutex;
RecordingClock clock_now;  // empty: the system clock
}  // namespace

void set_recording_clock(RecordingClock clock) {
  std::lock_guard lock(clock_mutex);
  clock_now = std::move(clock);
}

ClockReading read_clock() {
  // The lock covers reading and calling the clock function, so a concurrent set_recording_clock
  // cannot swap it mid-call; the conversion runs unlocked.
  std::unique_lock lock(clock_mutex);
  const auto now = clock_now ? clock_now() : std::chrono::system_clock::now();
  lock.unlock();
  return clock_reading_at(now);
}

std::string_view ordinal_suffix(unsigned day) {
  // Example: 12 and 112 give "th"; 22 gives 22 % 10 = 2, so "nd".
  if (day % 100 >= 11 && day % 100 <= 13) return "th";
  switch (day % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

// Example: " a:b. " trims to "a:b.", becomes "a_b.", then loses its dot: "a_b". "..." leaves
// nothing, so none.
std::optional<std::string> sanitize_filename_part(std::string_view text) {
  std::string replaced;
  for (const auto& point : code_points(trim_white_space(text))) {
    if (is_replaced(point.value)) {
      replaced += '_';
    } else {
      replaced += point.bytes;
    }
  }
  std::string_view part = trim_white_space(replaced);
  while (!part.empty() && part.front() == '.') part.remove_prefix(1);
  while (!part.empty() && part.back() == '.') part.remove_suffix(1);
  if (part.empty()) return std::nullopt;
  return std::string(part);
}

std::string recording_file_stem(const std::optional<RecordingUser>& user, const ClockReading& clock) {
  std::optional<std::string> name;
  if (user) {
    if (user->name) name = sanitize_filename_part(*user->name);
    // The e-mail is used only when the name is absent or sanitizes to nothing; with no "@" the
    // whole address is taken.
    if (!name && user->email) {
      const std::string_view email = *user->email;
      name = sanitize_filename_part(email.substr(0, email.find('@')));
    }
  }
  const std::string_view month = clock.month >= 1 && clock.month <= 12 ? kMonths[clock.month - 1] : "???";
  const std::string when = fmt::format(" - {:04} {} {}{} {:02}-{:02}-{:02}", clock.year, month, clock.day,
                                       ordinal_suffix(clock.day), clock.hour, clock.minute, clock.second);
  std::string_view who = name ? *name : kOffline;
  // Example: " - 2026 Mar 3rd 14-05-09" is 24 bytes, leaving 176 for the name; a character that
  // would cross that is dropped with everything after it, and trailing white space left by the cut
  // is trimmed.
  if (who.size() + when.size() > kMaxStemBytes) {
    std::size_t kept = 0;
    for (const auto& point : code_points(who)) {
      if (kept + point.bytes.size() + when.size() > kMaxStemBytes) break;
      kept += point.bytes.size();
    }
    who = trim_white_space(who.substr(0, kept));
  }
  return std::string(who) + when;
}

std::string recording_author(const std::optional<RecordingUser>& user) {
  if (user && user->email) {
    // The author is only trimmed, not sanitized; an address that is all white space counts as
    // none.
    const std::string_view email = trim_white_space(*user->email);
    if (!email.empty()) return std::string(email);
  }
  return std::string(kOffline);
}

}  // namespace orvel::recording
