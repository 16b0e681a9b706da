// Process start-up up to the shell: the log file and pipeline from the environment, and the
// thread with a large stack that builds the generated context.
//
//   ORVEL_RECORDER_LOG_FILTER  filter directives (default: kDefaultFilter)
//   ORVEL_RECORDER_LOG_FILE    log path template with "${timestamp}" / "${datetime}"; no purge
//   (default)                  <data home>/com.orvelhq.orvel-recorder/logs/orvel-%Y-%m-%d.log,
//                              after deleting .log files older than seven days there
//   NO_COLOR                   non-empty: no colour escapes
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/thread.h"

namespace orvel::logs {

struct LoggingStartup {
  std::optional<std::filesystem::path> log_path;  // none: the formatter writes to standard error
  bool opened = false;                            // false with a path: no log output at all
};

// Reads the environment, purges, opens the log file, installs the pipeline and the GLib bridge,
// and sets LOG_DIR.
LoggingStartup init_logging();

// Every "${timestamp}" becomes the Unix time, then every "${datetime}" the local time as
// %Y%m%d%H%M%S, both from the one reading `now`.
std::string fill_placeholders(std::string text, std::chrono::system_clock::time_point now);

// Deletes the .log files of `folder` last modified before `now` less seven days; every failure
// is skipped.
void purge_old_logs(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// The folder part of a log path ("" for a bare file name), none for a path without one.
std::optional<std::filesystem::path> log_folder_of(const std::filesystem::path& path);

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `build` on a thread with an 8 MiB stack and waits for it. A thread that cannot be created
// is a panic; a panicked build ends the process with status 101.
template <class F>
auto build_on_context_thread(F&& build) {
  auto handle = core::spawn_thread_with(core::ThreadOptions{"generated-context", kContextStackSize},
                                        std::forward<F>(build));
  if (!handle) core::panic("unable to create thread with 8MiB stack");
  auto context = std::move(*handle).join();
  if (!context) {
    std::fputs("the generated context panicked while it was being created\n", stderr);
    std::fflush(nullptr);
    ::_exit(101);
  }
  return std::move(*context);
}

}  // namespace orvel::logs
