// Keeps the machine awake: a logind "sleep:idle" block inhibitor on the system bus (the
// descriptor held until release) and, best effort, the screen saver's inhibition on the
// session bus. Each holder has private bus connections, so closing them ends whatever it held.
#pragma once

#include <glib.h>

#include <expected>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace orvel::platform {

// What the desktop lacked; each is the bus's error text. Without the system bus or logind the
// machine may sleep, but the caller goes on.
struct InhibitorGaps {
  std::optional<std::string> no_system_bus;
  std::optional<std::string> no_logind;
  std::optional<std::string> no_session_bus;
  std::optional<std::string> no_screen_saver;
};

class LogindInhibitor {
 public:
  LogindInhibitor() = default;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;
  ~LogindInhibitor();

  // Fails only when logind answers the request with an error.
  std::expected<InhibitorGaps, std::string> acquire();
  std::expected<void, std::string> release();

 private:
  std::expected<void, std::string> inhibit_sleep(InhibitorGaps& gaps);
  void inhibit_screen_saver(InhibitorGaps& gaps);

  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  int sleep_fd_ = -1;
  std::optional<guint32> cookie_;
};

}  // namespace orvel::platform
