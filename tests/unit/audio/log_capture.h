// Collects the log events of this test process (the pipeline writes to standard error as well).
#pragma once

#include "logs/log.h"

#include <string>
#include <vector>

namespace orvel::test {

class LogCapture {
 public:
  LogCapture();  // starts collecting; earlier events are not kept
  std::vector<logs::Event> events() const;
  // The events with this message, in order.
  std::vector<logs::Event> with_message(const std::string& message) const;
  // The text of a field of an event ("" when absent).
  static std::string field(const logs::Event& event, const std::string& name);
};

}  // namespace orvel::test
