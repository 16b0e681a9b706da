// One log line: UTC time, level, target, message and fields, ending in a line feed. With colour
// the parts carry ANSI escapes (written into the file too).
#pragma once

#include <chrono>
#include <string>

#include "logs/log.h"

namespace orvel::logs {

std::string format_line(const Event& event, std::chrono::system_clock::time_point time, bool color);

// A field value as the line shows it: text quoted and escaped, numbers and booleans plain.
std::string field_text(const FieldValue& value);

}  // namespace orvel::logs
