// Runs the program's logging start-up in a child process, then one scenario, so that each test
// case gets a fresh process-wide pipeline and its own environment. Prints what the test checks
// on standard output: log_dir=<folder or "none">, and the session identity when there is one.
#include <glib.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/panic.h"
#include "core/thread.h"
#include "logs/crash_report.h"
#include "logs/log.h"
#include "logs/pipeline.h"
#include "logs/session_context.h"
#include "logs/startup.h"
#include "platform/app_folders.h"

namespace logs = orvel::logs;
namespace core = orvel::core;

namespace {

constexpr std::string_view kTarget = "orvel_recorder_lib::probe";

void print_log_dir() {
  const auto dir = logs::log_dir();
  std::printf("log_dir=%s\n", dir ? dir->c_str() : "none");
}

void log_samples() {
  logs::trace(kTarget, "probe trace");
  logs::debug(kTarget, "probe debug");
  logs::info(kTarget, {{"answer", 42}}, "probe info");
  logs::warn(kTarget, "probe warn");
  // What GTK and WebKit send through GLib; their debug messages stay out by default.
  g_log("Gtk", G_LOG_LEVEL_WARNING, "bridged gtk warning");
  g_log_structured("WebKit", G_LOG_LEVEL_DEBUG, "MESSAGE", "bridged webkit debug");
  g_log_structured("WebKit", G_LOG_LEVEL_MESSAGE, "MESSAGE", "bridged webkit message");
}

int scenario(std::string_view mode) {
  logs::init_logging();
  logs::install_crash_panic_hook();
  print_log_dir();
  std::fflush(stdout);
  if (mode == "log") {
    log_samples();
  } else if (mode == "flood") {
    // Long lines from many threads at once: each must land in the file whole.
    std::vector<core::JoinHandle<void>> writers;
    for (int t = 0; t < 8; ++t) {
      writers.push_back(core::spawn_thread([t] {
        const std::string body(6000, static_cast<char>('a' + t));
        for (int i = 0; i < 100; ++i) logs::info(kTarget, {{"n", i}}, "flood<{}>", body);
      }));
    }
    for (auto& writer : writers) (void)std::move(writer).join();
  } else if (mode == "panic-main") {
    core::panic("main failed");
  } else if (mode == "panic-context") {
    logs::build_on_context_thread([]() -> int { core::panic("context failed"); });
  } else if (mode == "panic-worker") {
    logs::init_session_identity(orvel::platform::app_log_dir());
    const auto* context = logs::session_context();
    std::printf("session=%s\nhost=%s\nuser=%s\n", context->session_id.c_str(), context->hostname.c_str(),
                context->username.c_str());
    std::fflush(stdout);
    logs::info(kTarget, "before the worker");
    auto worker = core::spawn_thread([] { core::panic("worker failed"); });
    const auto joined = std::move(worker).join();
    std::printf("join=%s\n", joined ? "ok" : joined.error().debug().c_str());
  } else {
    std::fprintf(stderr, "unknown mode %s\n", std::string(mode).c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "log";
  return core::run_main([&] { return scenario(mode); });
}
