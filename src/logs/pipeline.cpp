/*
 * Holds the process-wide logging state in atomics: the installed Pipeline (filter, descriptor,
 * colour), the silence flag, the forwarder and the log folder. install_pipeline or install_silence
 * claims the single installation, and enabled answers from the filter. dispatch writes the
 * formatted line to the descriptor and then hands the event to the forwarder. dispatch does not
 * filter on its own, so callers check enabled first.
 */
#include "logs/pipeline.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/panic.h"
#include "logs/formatter.h"

namespace orvel::logs {
namespace {

struct Pipeline {
  Filter filter;
  int fd;
  bool color;
};

// Set once and never freed: every thread may still be logging while the process ends.
std::atomic<const Pipeline*> g_pipeline{nullptr};
std::atomic<bool> g_silent{false};
std::atomic<bool> g_installed{false};
std::atomic<const Forwarder*> g_forwarder{nullptr};
std::atomic<bool> g_forwarding{false};
// Marks a thread that is already inside the forwarder, so anything logged from within it is
// written but not forwarded again, which would recurse.
thread_local bool t_forwarding_now = false;

std::once_flag g_log_dir_once;
std::atomic<const std::filesystem::path*> g_log_dir{nullptr};

void write_all(int fd, std::string_view line) {
  // One write for the whole line: O_APPEND puts it at the end in one piece.
  while (!line.empty()) {
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

// install_pipeline and install_silence share this flag, so only the first call of either kind
// succeeds.
void claim_installation() {
  if (g_installed.exchange(true)) core::panic("the process-wide log pipeline is already installed");
}

}  // namespace

void install_pipeline(Filter filter, int fd, bool color) {
  claim_installation();
  // A negative fd selects standard error.
  g_pipeline.store(new Pipeline{std::move(filter), fd < 0 ? STDERR_FILENO : fd, color});
}

void install_silence() {
  claim_installation();
  g_silent.store(true);
}

void set_forwarder(Forwarder forwarder) {
  // The old one is kept alive: another thread may be inside it.
  g_forwarder.store(new Forwarder(std::move(forwarder)));
}

bool log_forwarding_enabled() { return g_forwarding.load(std::memory_order_relaxed); }
void enable_log_forwarding() { g_forwarding.store(true); }

LevelFilter max_level() {
  if (const auto* pipeline = g_pipeline.load(std::memory_order_acquire)) return pipeline->filter.max_level();
  // Before installation every level is enabled (Trace); after install_silence none is.
  return g_silent.load() ? LevelFilter::Off : LevelFilter::Trace;
}

bool enabled(Level level, std::string_view target) {
  if (const auto* pipeline = g_pipeline.load(std::memory_order_acquire)) {
    return pipeline->filter.enabled(level, target);
  }
  return !g_silent.load(std::memory_order_relaxed);
}

void dispatch(Event event) {
  if (g_silent.load(std::memory_order_relaxed)) return;
  const auto* pipeline = g_pipeline.load(std::memory_order_acquire);
  if (!pipeline) {
    // Without a pipeline the line goes to standard error, uncoloured, and is not forwarded.
    write_all(STDERR_FILENO, format_line(event, std::chrono::system_clock::now(), false));
    return;
  }
  write_all(pipeline->fd, format_line(event, std::chrono::system_clock::now(), pipeline->color));
  const auto* forwarder = g_forwarder.load(std::memory_order_acquire);
  if (!forwarder || !log_forwarding_enabled() || t_forwarding_now) return;
  // The flag is cleared after the call on both paths, because any exception is caught before this
  // point.
  t_forwarding_now = true;
  try {
    (*forwarder)(event);
  } catch (...) {
    // Forwarding never fails towards the one who logged.
  }
  t_forwarding_now = false;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_log_dir(std::filesystem::path dir) {
  // The path is allocated and never freed, so the pointer that log_dir reads stays valid.
  std::call_once(g_log_dir_once, [&] { g_log_dir.store(new std::filesystem::path(std::move(dir))); });
}

std::optional<std::filesystem::path> log_dir() {
  if (const auto* dir = g_log_dir.load(std::memory_order_acquire)) return *dir;
  return std::nullopt;
}

}  // namespace orvel::logs
