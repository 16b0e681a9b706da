/*
 * Sets up logging from the environment. It picks and fills the log path template, purges old
 * default logs, and opens the file for appending. It then installs either a silencing sink or the
 * filtered pipeline, together with the GLib bridge. init_logging runs these steps in order, and
 * the other functions are its parts.
 */
#include "logs/startup.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "core/time_format.h"
#include "deployment.h"
#include "logs/glib_bridge.h"
#include "logs/log_archive.h"
#include "logs/pipeline.h"
#include "platform/app_folders.h"

namespace orvel::logs {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kKeepLogs{7 * 24 * 60 * 60};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The next search starts after the inserted text, so a replacement that itself contains `from`
  // is not replaced again and cannot loop.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The template from the environment, or the default path after its purge; none without a home.
std::optional<std::string> log_path_template() {
  if (auto configured = platform::env_text("ORVEL_RECORDER_LOG_FILE")) return configured;
  // The date comes from its own clock reading, separate from the reading fill_placeholders uses
  // later. The default path has no placeholders.
  const std::string date = core::format_local(std::chrono::system_clock::now(), "%Y-%m-%d");
  const auto base = platform::roaming_app_data_dir();
  if (!base) return std::nullopt;
  const fs::path folder = *base / deployment::kIdentifier / "logs";
  std::error_code error;
  // The purge runs only on an existing folder; init_logging creates a missing one later.
  if (fs::exists(folder, error)) purge_old_logs(folder, std::chrono::system_clock::now());
  return (folder / fmt::format("orvel-{}.log", date)).string();
}

void report_rejected(const std::vector<std::string>& rejected) {
  for (const auto& directive : rejected) {
    const std::string line = fmt::format("ignoring log filter directive that does not parse: {}\n", directive);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace

std::string fill_placeholders(std::string text, std::chrono::system_clock::time_point now) {
  // ${timestamp} is replaced first; for example "app-${timestamp}.log" at Unix time 1000 becomes
  // "app-1000.log".
  replace_all(text, "${timestamp}", std::to_string(core::unix_seconds(now)));
  replace_all(text, "${datetime}", core::format_local(now, "%Y%m%d%H%M%S"));
  return text;
}

void purge_old_logs(const fs::path& folder, std::chrono::system_clock::time_point now) {
  const auto cutoff = now - kKeepLogs;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  // A folder that cannot be opened, or an iteration error, ends the loop without a report.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (!has_log_extension(it->path().filename().string())) continue;
    std::error_code entry_error;
    const auto modified = fs::last_write_time(it->path(), entry_error);  // follows links
    if (entry_error) continue;
    // Strictly older: a file written exactly seven days before `now` is kept.
    if (std::chrono::file_clock::to_sys(modified) < cutoff) {
      ::unlink(it->path().c_str());  // a file, never a folder; a failure is skipped
    }
  }
}

std::optional<fs::path> log_folder_of(const fs::path& path) {
  // An empty path and a root such as "/" have no folder; "app.log" yields an empty folder path.
  if (path.empty() || path == path.root_path()) return std::nullopt;
  return path.parent_path();
}

LoggingStartup init_logging() {
  const std::string filter_text = platform::env_text("ORVEL_RECORDER_LOG_FILTER").value_or(std::string(kDefaultFilter));
  const auto path_template = log_path_template();
  const auto no_color = platform::env_text("NO_COLOR");
  // Colour stays on when NO_COLOR is unset, empty, or not valid UTF-8, since env_text returns
  // nothing in that last case.
  const bool color = !no_color || no_color->empty();

  LoggingStartup result;
  int fd = -1;
  if (path_template) {
    const fs::path path = fill_placeholders(*path_template, std::chrono::system_clock::now());
    result.log_path = path;
    std::error_code ignored;
    // A failure to create the folders is ignored; open then fails and opened stays false.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    result.opened = fd >= 0;
  }

  // Only a path that could not be opened silences output. With no path at all, the pipeline writes
  // to standard error with fd -1.
  if (result.log_path && !result.opened) {
    // No output at all: GLib's own messages are swallowed too, not printed by its default writer.
    install_silence();
    install_glib_bridge(LevelFilter::Off);
  } else {
    std::vector<std::string> rejected;
    Filter filter = Filter::parse(filter_text, &rejected);
    report_rejected(rejected);
    // Read before the filter is moved into the pipeline, so that the bridge uses the most verbose
    // level any directive allows.
    const LevelFilter most_verbose = filter.max_level();
    install_pipeline(std::move(filter), fd, color);
    install_glib_bridge(most_verbose);
  }
  if (result.log_path) {
    if (auto folder = log_folder_of(*result.log_path)) set_log_dir(*folder);
  }
  return result;
}

}  // namespace orvel::logs
