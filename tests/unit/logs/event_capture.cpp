/*
 * Sets up the process's log pipeline once, at trace level, writing to a file in a temporary
 * folder. Every forwarded event is appended to a mutex-guarded list, which take_events empties and
 * returns.
 */
#include "event_capture.h"

#include <fcntl.h>

#include <mutex>
#include <utility>

#include "logs/pipeline.h"
#include "support/temp_home.h"

namespace orvel::test {
namespace {
std::mutex g_mutex;
std::vector<logs::Event> g_events;
}  // namespace

void capture_events() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto file = make_temp_dir("capture") / "capture.log";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    logs::install_pipeline(logs::Filter::parse("trace"), fd, false);
    logs::set_forwarder([](const logs::Event& event) {
      std::lock_guard lock(g_mutex);
      g_events.push_back(event);
    });
    logs::enable_log_forwarding();
  });
  // Clears what earlier calls or tests left behind, so the caller sees only events logged after
  // this point.
  take_events();
}

std::vector<logs::Event> take_events() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_events, {});
}

}  // namespace orvel::test
