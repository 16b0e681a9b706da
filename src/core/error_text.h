// The shapes of error texts:
//   failed_to("open WAV for analysis", cause)            Failed to open WAV for analysis: <cause>
//   quoted(path)                                          '<path>'
//   also_failed_to(first, "clear processing state", e)    <first>. Also failed to clear processing state: <e>
//   join_messages(primary, others, "Startup cleanup also failed")
//                                                         <primary> Startup cleanup also failed: <a>; <b>
//   os_error_text(code)                                   No such file or directory (os error 2)
//   errno_message(code)                                   No such file or directory
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace orvel::core {

std::string failed_to(std::string_view action, std::string_view cause);
std::string quoted(std::string_view name);
std::string quoted(const std::filesystem::path& path);
std::string also_failed_to(std::string_view first, std::string_view action, std::string_view cause);

// `primary` unchanged when there are no others.
std::string join_messages(std::string_view primary, std::span<const std::string> others,
                          std::string_view note);

// The operating system's text for an error, with its number: "Permission denied (os error 13)".
// Errors of other categories give their message alone.
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int errno_value);
// The text alone, as strerror gives it (and safe from any thread).
std::string errno_message(int errno_value);

}  // namespace orvel::core
