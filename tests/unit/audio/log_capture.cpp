/*
 * Collects log events in memory for tests. The first LogCapture installs a trace-level pipeline
 * once per process, whose forwarder copies every event into one shared vector under a mutex. Each
 * new LogCapture clears that vector, and the readers return copies of it.
 */
#include "log_capture.h"

#include "logs/pipeline.h"

#include <fmt/format.h>

#include <mutex>

namespace orvel::test {
namespace {

// Shared by every LogCapture, so captures alive at the same time see and clear the same events.
std::mutex g_mutex;
std::vector<logs::Event> g_events;

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    logs::install_pipeline(logs::Filter::parse("trace"), -1, false);
    logs::set_forwarder([](const logs::Event& event) {
      std::lock_guard lock(g_mutex);
      g_events.push_back(event);
    });
    logs::enable_log_forwarding();
  });
}

}  // namespace

LogCapture::LogCapture() {
  install_once();
  std::lock_guard lock(g_mutex);
  g_events.clear();
}

std::vector<logs::Event> LogCapture::events() const {
  std::lock_guard lock(g_mutex);
  return g_events;
}

std::vector<logs::Event> LogCapture::with_message(const std::string& message) const {
  std::vector<logs::Event> out;
  for (auto& event : events()) {
    if (event.message == message) out.push_back(event);
  }
  return out;
}

std::string LogCapture::field(const logs::Event& event, const std::string& name) {
  for (const auto& f : event.fields) {
    if (f.name != name) continue;
    // Formats the first field with this name, whatever type its variant holds.
    return std::visit([](const auto& v) { return fmt::format("{}", v); }, f.value);
  }
  return "";
}

}  // namespace orvel::test
