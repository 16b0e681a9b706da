// The name of a new recording ("Ann Lee - 2026 Mar 3rd 14-05-09") and its author for the side
// file, both from the stored user record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::recording {

// The two fields of the stored user that name a recording; the caller reads and parses the
// credential entry (a text that does not parse is no user).
struct RecordingUser {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// One reading of the clock: the local date and time, and the same instant for callStartedAt.
struct ClockReading {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::int64_t unix_ms = 0;
};

ClockReading read_clock();
ClockReading clock_reading_at(std::chrono::system_clock::time_point instant);  // in local time
// The clock that read_clock() reads and so names recordings; an empty one puts the system clock
// back. Replaceable so that starts can be placed in one second, or apart.
using RecordingClock = std::function<std::chrono::system_clock::time_point()>;
void set_recording_clock(RecordingClock clock);

// "st", "nd", "rd" or "th" for a day of the month.
std::string_view ordinal_suffix(unsigned day);

// Trims Unicode white space, replaces control characters and "*/:<>?\| by "_", trims again,
// drops leading then trailing dots; none when nothing is left.
std::optional<std::string> sanitize_filename_part(std::string_view text);

// A stem's longest file name is the side file's atomic temporary
// ("<stem>.orvel-recording.json.tmp-XXXXXX", 32 bytes more), and a taken name gains " (n)": with
// this, every file of a recording fits the file-name limit of 255 bytes.
inline constexpr std::size_t kMaxStemBytes = 200;

// The stem: the name (else the e-mail before "@", else "offline"), " - ", then the local date and
// time with an English month from a fixed table, never the locale's. A long name is cut, at a
// character boundary, so the stem keeps to kMaxStemBytes.
std::string recording_file_stem(const std::optional<RecordingUser>& user, const ClockReading& clock);

// recordedBy: the trimmed e-mail address, or "offline".
std::string recording_author(const std::optional<RecordingUser>& user);

}  // namespace orvel::recording
