/*
 * Takes logind's sleep:idle block inhibitor and the screen saver's inhibition, each over a bus
 * connection of its own, and records what the desktop lacked as gaps instead of failing. acquire
 * runs inhibit_sleep first and goes on to inhibit_screen_saver only when logind did not answer
 * with an error. release undoes both, and the destructor runs it too. The state is the two
 * connections, the descriptor logind hands back and the screen saver's cookie. After release all
 * four hold their empty values, so a second release does nothing and succeeds.
 */
#include "platform/logind_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <deployment.h>

#include <string>

namespace orvel::platform {
namespace {
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kReason = "Recording in progress";

// Consumes the error: the text is copied out before g_error_free, and a null error gives "unknown
// error" instead of a crash.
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
  // The address comes from the environment or the bus's well-known default; a failure here means
  // there is no such bus to reach.
  gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
  if (!address) {
    error_text = take_error(error);
    return nullptr;
  }
  // MESSAGE_BUS_CONNECTION makes the new connection register with the bus daemon, which calls to a
  // well-known name such as login1 need. It is a connection of its own, not the process-wide
  // shared one.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (!connection) error_text = take_error(error);
  return connection;
}

void disconnect(GDBusConnection*& connection) {
  if (!connection) return;
  // Closing before the unref ends the connection now, even if something else still holds a
  // reference to the object.
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  connection = nullptr;
}

}  // namespace

LogindInhibitor::~LogindInhibitor() { (void)release(); }

std::expected<InhibitorGaps, std::string> LogindInhibitor::acquire() {
  InhibitorGaps gaps;
  // Only a logind error aborts; a missing system bus or logind is already recorded in gaps and
  // counts as success.
  if (auto held = inhibit_sleep(gaps); !held) return std::unexpected(held.error());
  inhibit_screen_saver(gaps);
  return gaps;
}

std::expected<void, std::string> LogindInhibitor::release() {
  std::expected<void, std::string> result;
  // The descriptor is forgotten even when close fails, so a later release never closes the same
  // number again.
  if (sleep_fd_ >= 0 && ::close(sleep_fd_) != 0) result = std::unexpected(std::string(g_strerror(errno)));
  sleep_fd_ = -1;
  if (session_ && cookie_) {
    // UnInhibit has to go out while session_ is still open, before the disconnect below; its reply
    // and any error are dropped.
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

std::expected<void, std::string> LogindInhibitor::inhibit_sleep(InhibitorGaps& gaps) {
  std::string missing;
  system_ = connect(G_BUS_TYPE_SYSTEM, missing);
  if (!system_) {
    gaps.no_system_bus = std::move(missing);
    return {};
  }
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  // The "(h)" reply carries a handle, an index into the fd list returned alongside it, not a
  // descriptor itself.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      system_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep:idle", deployment::kProductName, kReason, "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (!reply) {
    // Decided before take_error frees the error. A logind that is absent or silent within
    // kCallTimeoutMs becomes a gap; any other error is the one failure acquire reports.
    const bool missing_service = service_missing(error);
    std::string text = take_error(error);
    if (missing_service) {
      gaps.no_logind = std::move(text);
      return {};
    }
    return std::unexpected(std::move(text));
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // g_unix_fd_list_get returns a duplicate owned by the caller, so the list can be unreferenced
  // next while sleep_fd_ keeps the inhibitor held.
  sleep_fd_ = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (sleep_fd_ < 0) return std::unexpected(error ? take_error(error) : std::string("no inhibitor descriptor"));
  return {};
}

// Best effort: a desktop without a screen saver service simply has no display timeout to hold.
void LogindInhibitor::inhibit_screen_saver(InhibitorGaps& gaps) {
  std::string missing;
  session_ = connect(G_BUS_TYPE_SESSION, missing);
  if (!session_) {
    gaps.no_session_bus = std::move(missing);
    return;
  }
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      session_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
      "Inhibit", g_variant_new("(ss)", deployment::kProductName, kReason), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    gaps.no_screen_saver = take_error(error);
    // Without a cookie there is nothing for this connection to hold, so it is closed now rather
    // than at release.
    disconnect(session_);
    return;
  }
  guint32 cookie = 0;
  g_variant_get(reply, "(u)", &cookie);
  g_variant_unref(reply);
  // Set only on success, which is what makes release call UnInhibit only when there is an
  // inhibition to end.
  cookie_ = cookie;
}

}  // namespace orvel::platform
