// Crash reports: on every panic, a zip on the desktop with the log files and panic.txt, written
// before the previous panic hook runs. Nothing is written before the session context exists.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/panic.h"
#include "logs/session_context.h"

namespace orvel::logs {

// Puts crash_panic_hook in front of the installed panic hook, which it calls after its own work.
void install_crash_panic_hook();

// The hook body: the report for `info`, then `previous` with the same information.
void crash_panic_hook(const core::PanicInfo& info, const core::PanicHook& previous);

// Writes "orvel-crash-logs-%Y-%m-%d_%H-%M-%S.zip" in $HOME/Desktop, or nothing. Reports of
// several threads are written one after another; a panic inside a report writes no second one.
void write_crash_report(const std::string& panic_text);

// The text of panic.txt.
std::string crash_report_text(std::chrono::system_clock::time_point time, const SessionContext& context,
                              std::size_t log_files, const std::filesystem::path& log_folder,
                              const std::string& panic_text);

}  // namespace orvel::logs
