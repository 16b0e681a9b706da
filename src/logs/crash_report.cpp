#include "logs/crash_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/text.h"
#include "core/time_format.h"
#include "logs/log_archive.h"
#include "logs/pipeline.h"
#include "platform/app_folders.h"

namespace orvel::logs {
namespace fs = std::filesystem;
namespace {

std::mutex g_writing;
thread_local bool t_writing = false;
std::atomic<unsigned> g_sequence{0};

std::optional<fs::path> crash_log_folder(const SessionContext& context) {
  if (auto dir = log_dir()) return dir;
  return context.app_log_dir;
}

// The report as far as it gets: every failure leaves a part out.
void write_archive(const fs::path& path, const fs::path& log_folder, const SessionContext& context,
                   const std::string& panic_text) {
  auto zip = ZipWriter::create(path);
  if (!zip) return;
  std::size_t included = 0;
  if (auto files = list_log_files(log_folder)) {
    for (const auto& file : *files) {
      const std::string name = file.filename().string();
      if (!core::is_valid_utf8(name) || !zip->start_entry(name)) continue;
      auto bytes = read_whole_file(file);
      if (bytes && zip->write(*bytes)) ++included;
    }
  }
  if (zip->start_entry("panic.txt")) {
    (void)zip->write(crash_report_text(std::chrono::system_clock::now(), context, included, log_folder, panic_text));
  }
  (void)zip->finish();
}

}  // namespace

std::string crash_report_text(std::chrono::system_clock::time_point time, const SessionContext& context,
                              std::size_t log_files, const fs::path& log_folder, const std::string& panic_text) {
  const std::string summary =
      log_files > 0 ? fmt::format("{} log file(s) included in this archive.\n", log_files)
                    : fmt::format("No log files found in {}\n(Log files are only written in release builds.)\n",
                                  log_folder.string());
  return fmt::format(
      "Orvel Desktop Recorder \u2014 crash report\n"
      "Time:       {}\n"
      "Session ID: {}\n"
      "Computer:   {}\n"
      "User:       {}\n"
      "\n"
      "--- Log files ---\n"
      "{}\n"
      "--- Panic info ---\n"
      "{}\n",
      core::format_local(time, "%Y-%m-%d %H:%M:%S"), context.session_id, context.hostname, context.username, summary,
      panic_text);
}

void write_crash_report(const std::string& panic_text) {
  // A panic raised while this thread writes a report must not start another one (or deadlock).
  if (t_writing) return;
  const auto* context = session_context();
  if (!context) return;
  const auto folder = crash_log_folder(*context);
  if (!folder) return;
  const auto home = platform::user_profile_dir();
  if (!home) return;

  t_writing = true;
  try {
    // Two reports of the same second share a name: one after the other, each complete before it
    // replaces the other, so the archive in place is never half-written.
    std::lock_guard lock(g_writing);
    const fs::path desktop = *home / "Desktop";
    const std::string stamp = core::format_local(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M-%S");
    const fs::path final_path = desktop / fmt::format("orvel-crash-logs-{}.zip", stamp);
    const fs::path partial = desktop / fmt::format(".orvel-crash-logs-{}.zip.{}-{}.partial", stamp, ::getpid(),
                                                   g_sequence.fetch_add(1));
    write_archive(partial, *folder, *context, panic_text);
    std::error_code error;
    if (fs::exists(partial, error)) {
      fs::rename(partial, final_path, error);
      if (error) fs::remove(partial, error);
    }
  } catch (...) {
    // A report never fails towards the panicking thread.
  }
  t_writing = false;
}

void crash_panic_hook(const core::PanicInfo& info, const core::PanicHook& previous) {
  write_crash_report(info.to_string());
  if (previous) previous(info);
}

void install_crash_panic_hook() {
  // The previous hook is shared with the new one, which calls it after its report.
  auto previous = std::make_shared<core::PanicHook>();
  *previous = core::set_panic_hook([previous](const core::PanicInfo& info) { crash_panic_hook(info, *previous); });
}

}  // namespace orvel::logs
