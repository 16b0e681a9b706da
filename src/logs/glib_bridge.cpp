/*
 * Routes GLib's structured log records into this log. install_glib_bridge stores a verbosity
 * ceiling and registers write_record as GLib's writer. Each record is mapped to a Level, checked
 * against the ceiling and then the installed filter, and dispatched with a target built from its
 * domain.
 */
#include "logs/glib_bridge.h"

#include <glib.h>

#include <atomic>

#include "core/panic.h"

namespace orvel::logs {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<LevelFilter> g_most_verbose{LevelFilter::Off};

Level level_of(GLogLevelFlags flags) {
  // CRITICAL counts as Error. DEBUG and any other flags fall to Debug, so nothing from GLib
  // reaches Trace.
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return Level::Info;
  return Level::Debug;
}

std::string field_value(const GLogField& field) {
  const auto* text = static_cast<const char*>(field.value);
  if (!text) return {};
  // A negative length means the value is NUL-terminated; otherwise exactly length bytes are taken.
  return field.length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) noexcept {
  try {
    const Level level = level_of(flags);
    // Level and LevelFilter share numbers (Error 1 to Trace 5), so a larger number is more
    // verbose. With the ceiling at Off (0), every record is dropped here.
    if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(g_most_verbose.load())) {
      return G_LOG_WRITER_HANDLED;
    }
    std::string target = "glib";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      if (key == "MESSAGE") message = field_value(fields[i]);
      else if (key == "GLIB_DOMAIN") target += "::" + field_value(fields[i]);
    }
    if (enabled(level, target)) dispatch(Event{level, std::move(target), std::move(message), {}, {}});
  } catch (...) {
    // Nothing may unwind into GLib.
  }
  // Every record is reported as handled, even one that was dropped or failed, so GLib does not
  // write it out itself.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_glib_bridge(LevelFilter most_verbose) {
  if (g_installed.exchange(true)) core::panic("the GLib log bridge is already installed");
  g_most_verbose.store(most_verbose);
  g_log_set_writer_func(write_record, nullptr, nullptr);
}

}  // namespace orvel::logs
