/*
 * Holds an inhibition like LogindInhibitor's on a worker thread for the length of a recording, and
 * logs missing pieces instead of collecting them. start_sleep_prevention spawns the worker and
 * waits on a one-slot ready channel for its first report. The worker then waits on the stop
 * channel until release_sleep_guard sends or the sender is dropped, releases, and returns its
 * result through the join handle. SleepGuard owns the stop sender and the handle, and its
 * destructor runs release_sleep_guard, so a guard going out of scope stops and joins the worker it
 * still holds.
 */
#include "platform/sleep_guard.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <deployment.h>

#include <string>

#include "logs/log.h"

namespace orvel::platform {
namespace {
namespace logs = orvel::logs;
constexpr std::string_view kLogTarget = "orvel_recorder_lib::power";
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kReason = "Recording in progress";

std::string take_error(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// The service is not there to answer: no bus, nobody owns the name, or no answer in time.
bool service_missing(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

// A private connection per recording, so that closing it also ends whatever it held.
GDBusConnection* connect(GBusType bus, std::string& error_text) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (!address) {
    error_text = take_error(error);
    return nullptr;
  }
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (!connection) error_text = take_error(error);
  return connection;
}

void disconnect(GDBusConnection*& connection) {
  if (!connection) return;
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  connection = nullptr;
}

// What the worker holds while the recording runs.
class Inhibition {
 public:
  Inhibition() = default;
  Inhibition(const Inhibition&) = delete;
  Inhibition& operator=(const Inhibition&) = delete;
  // The destructor releases too, so an early return from the worker still frees the descriptor,
  // the cookie and the connections.
  ~Inhibition() { (void)release(); }

  // Fails only when logind answers the request with an error.
  std::expected<void, std::string> acquire() {
    // A logind error stops before the screen saver is tried. Without a bus or logind, the sleep
    // part is only logged and acquire still succeeds.
    if (auto held = inhibit_sleep(); !held) return held;
    inhibit_screen_saver();
    return {};
  }

  std::expected<void, std::string> release() {
    std::expected<void, std::string> result;
    // sleep_fd_ is cleared whatever close returns, so a second release never closes the number
    // again.
    if (sleep_fd_ >= 0 && ::close(sleep_fd_) != 0) result = std::unexpected(std::string(g_strerror(errno)));
    sleep_fd_ = -1;
    // UnInhibit goes out while session_ is still open; its reply and any error are dropped.
    if (session_ && cookie_) {
      GVariant* reply = g_dbus_connection_call_sync(session_, "org.freedesktop.ScreenSaver",
                                                    "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                    "UnInhibit", g_variant_new("(u)", *cookie_), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    cookie_.reset();
    disconnect(session_);
    disconnect(system_);
    return result;
  }

 private:
  std::expected<void, std::string> inhibit_sleep() {
    std::string missing;
    system_ = connect(G_BUS_TYPE_SYSTEM, missing);
    if (!system_) {
      // A warning only: the recording goes on, but the machine may sleep.
      logs::warn(kLogTarget, "No system bus; the system may sleep while recording: {}", missing);
      return {};
    }
    GUnixFDList* fds = nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        system_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", deployment::kProductName, kReason, "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    if (!reply) {
      // Decided before take_error frees the error. An absent or silent logind is a warning; any
      // other error is returned and fails the start of the recording.
      const bool missing_service = service_missing(error);
      std::string text = take_error(error);
      if (missing_service) {
        logs::warn(kLogTarget, "No logind; the system may sleep while recording: {}", text);
        return {};
      }
      return std::unexpected(std::move(text));
    }
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The reply's handle is an index into fds. g_unix_fd_list_get returns a duplicate the caller
    // owns, so the list can be released next.
    sleep_fd_ = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (sleep_fd_ < 0) return std::unexpected(error ? take_error(error) : std::string("no inhibitor descriptor"));
    return {};
  }

  // Best effort: a desktop without a screen saver service simply has no display timeout to hold.
  void inhibit_screen_saver() {
    std::string missing;
    session_ = connect(G_BUS_TYPE_SESSION, missing);
    if (!session_) {
      // Only a debug message, since this part is best effort.
      logs::debug(kLogTarget, "No session bus for the screen saver inhibition: {}", missing);
      return;
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        session_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
        "Inhibit", g_variant_new("(ss)", deployment::kProductName, kReason), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (!reply) {
      logs::debug(kLogTarget, "Screen saver inhibition not available: {}", take_error(error));
      // Without a cookie the connection has nothing to hold, so it closes now.
      disconnect(session_);
      return;
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    // Set only on success, so release calls UnInhibit only when there is an inhibition to end.
    cookie_ = cookie;
  }

  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  int sleep_fd_ = -1;
  std::optional<guint32> cookie_;
};
}  // namespace

SleepGuard::SleepGuard(core::Sender<std::monostate> stop, core::JoinHandle<SleepWorkerResult> handle)
    : stop_sender(std::move(stop)), worker(std::move(handle)) {}

SleepGuard::SleepGuard(SleepGuard&& other) noexcept
    : stop_sender(std::move(other.stop_sender)), worker(std::move(other.worker)) {
  // The moved-from guard's optionals are emptied explicitly, so its destructor finds nothing to
  // stop or join.
  other.stop_sender.reset();
  other.worker.reset();
}

// Sends the stop and joins; on a moved-from guard both steps are skipped.
SleepGuard::~SleepGuard() { release_sleep_guard(*this); }

// Acquires, sends one report on ready, waits on stop, then releases; the value returned is what
// release_sleep_guard finds when it joins.
SleepWorkerResult run_sleep_prevention_worker(core::Sender<SleepWorkerResult> ready,
                                              core::Receiver<std::monostate> stop) {
  Inhibition inhibition;
  if (auto held = inhibition.acquire(); !held) {
    logs::error(kLogTarget, "logind refused the sleep inhibitor: {}", held.error());
    AudioError error(AudioErrorKind::RecordingStartFailed,
                     "Failed to prevent Windows sleep or display timeout while recording");
    (void)ready.send(std::unexpected(error));
    return std::unexpected(std::move(error));
  }
  (void)ready.send(SleepWorkerResult{});
  (void)stop.recv();  // a message, or the guard's sender dropped
  // Runs on the worker thread that made the connections; a failure is logged at debug here and
  // reported through the join.
  if (auto released = inhibition.release(); !released) {
    logs::debug(kLogTarget, "Releasing the sleep inhibitor failed: {}", released.error());
    return std::unexpected(
        AudioError(AudioErrorKind::RecordingStopFailed, "Failed to restore Windows sleep behavior after recording"));
  }
  return {};
}

std::expected<SleepGuard, AudioError> start_sleep_prevention() {
  // One slot, so the worker's single report fits in the channel.
  auto [ready_sender, ready_receiver] = core::bounded<SleepWorkerResult>(1);
  auto [stop_sender, stop_receiver] = core::channel<std::monostate>();
  auto worker = core::spawn_thread(
      [ready = std::move(ready_sender), stop = std::move(stop_receiver)]() mutable {
        return run_sleep_prevention_worker(std::move(ready), std::move(stop));
      });
  // Blocks until the worker has acquired or failed, which can include D-Bus calls of up to
  // kCallTimeoutMs each.
  auto reported = ready_receiver.recv();
  // Only a received success hands the thread to a guard; both other cases join it first.
  if (reported && *reported) return SleepGuard(std::move(stop_sender), std::move(worker));
  (void)std::move(worker).join();
  // The error the worker itself sent.
  if (reported) return std::unexpected(reported->error());
  // The receive itself failed, and its own error text goes into the message.
  return std::unexpected(AudioError(AudioErrorKind::RecordingStartFailed,
                                    "Failed to start Windows sleep-prevention worker: " + reported.error().to_string()));
}

void release_sleep_guard(SleepGuard& guard) {
  // Each member is moved out and reset before use, so a second call, or the destructor after an
  // explicit release, does nothing.
  if (guard.stop_sender) {
    core::Sender<std::monostate> sender = std::move(*guard.stop_sender);
    guard.stop_sender.reset();
    // The send can fail when the worker has already returned; that is only a warning, and the join
    // below still runs.
    if (auto sent = sender.send(std::monostate{}); !sent)
      logs::warn(kLogTarget, "Windows sleep-prevention worker already stopped before cleanup: {}",
                 sent.error().to_string());
  }
  if (guard.worker) {
    core::JoinHandle<SleepWorkerResult> worker = std::move(*guard.worker);
    guard.worker.reset();
    // The outer error means the worker ended abnormally; the inner one is the worker's own release
    // failure. Both are logged, never returned.
    auto joined = std::move(worker).join();
    if (!joined)
      logs::error(kLogTarget, "Windows sleep-prevention worker panicked during cleanup: {}", joined.error().debug());
    else if (!*joined)
      logs::error(kLogTarget, "Failed to restore Windows sleep behavior after recording: {}", joined->error().message);
  }
}

}  // namespace orvel::platform
