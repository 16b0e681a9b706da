/*
 * Implements the interface's log commands. send_logs_command reads and checks the arguments and
 * calls send_logs, which logs the line through the ordinary log call under "frontend_logs".
 * export_logs finds the log folder, lists its .log files and streams each into a ZipWriter archive
 * on the desktop, mapping every failure to a fixed code.
 */
#include "logs/log_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "core/text.h"
#include "core/debug_text.h"
#include "core/json.h"
#include "core/time_format.h"
#include "logs/log_archive.h"
#include "logs/pipeline.h"
#include "logs/session_context.h"
#include "platform/app_folders.h"

namespace orvel::logs {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "orvel_recorder_lib::logs";
constexpr std::string_view kCommand = "send_logs";

std::string invalid_args(std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, kCommand, cause);
}

std::string missing_key(std::string_view key) {
  return fmt::format("command {} missing required key {}", kCommand, key);
}

// The interface has no trace level; each LogLevel maps to the Level of the same name.
Level event_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return Level::Error;
    case LogLevel::Warn: return Level::Warn;
    case LogLevel::Info: return Level::Info;
    case LogLevel::Debug: return Level::Debug;
  }
  return Level::Debug;
}

// LOG_DIR, then the session's folder, then the application's log folder as of now.
std::optional<fs::path> export_folder() {
  // The first source that yields a folder wins; when none does, export_logs fails with no_log_dir.
  if (auto dir = log_dir()) return dir;
  if (const auto* context = session_context(); context && context->app_log_dir) return context->app_log_dir;
  return platform::app_log_dir();
}

// The JSON writer escapes C0 controls but leaves DEL and the C1 controls as they are; they can
// stand only inside strings, where \u escapes read back the same.
std::string escape_json_controls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    // next is 0 at the end of the text, so a trailing lone 0xC2 is copied unchanged.
    const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

std::string_view to_string(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "error";
    case LogLevel::Warn: return "warn";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
  }
  return "debug";
}

std::expected<LogLevel, std::string> log_level_from_json(const core::json::Record& value) {
  static constexpr std::string_view kNames[] = {"error", "warn", "info", "debug"};
  static constexpr LogLevel kLevels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug};
  // read_unit_variant gives an index into kNames, and kLevels holds the matching level at the same
  // index, so the two arrays must stay in the same order.
  auto index = core::json::read_unit_variant(value, kNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return kLevels[*index];
}

void send_logs(const std::string& message, LogLevel level, const core::json::Record& extra) {
  // The text the forwarding layer parses back: compact, members in key order.
  const std::string extra_json = core::json::compact(core::json::Payload(extra));
  // The message goes in as an argument, not as the format string, so braces in interface text are
  // printed as they are.
  log(event_level(level), "frontend_logs", {{"extra_json", escape_json_controls(extra_json)}}, "[Frontend] {}",
      core::escape_controls(message));
}

std::expected<core::json::Record, std::string> send_logs_command(const core::json::Record& args) {
  const auto member = [&](const char* key) -> const core::json::Record* {
    // An argument that is not an object yields no members, so it is reported as a missing message.
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
  };
  const auto* message = member("message");
  // The checks run in order, so when both keys are absent only the missing message is reported.
  if (!message) return std::unexpected(missing_key("message"));
  auto text = core::json::read_string(*message);
  if (!text) return std::unexpected(invalid_args("message", text.error()));
  const auto* level_value = member("level");
  if (!level_value) return std::unexpected(missing_key("level"));
  auto level = log_level_from_json(*level_value);
  if (!level) return std::unexpected(invalid_args("level", level.error()));
  const auto* extra = member("extra");
  send_logs(*text, *level, extra ? *extra : core::json::Record(nullptr));
  return core::json::Record(nullptr);
}

std::expected<std::string, LogCommandError> export_logs() {
  const auto fail = [](std::string code, std::string message) {
    return std::unexpected(LogCommandError{std::move(code), std::move(message)});
  };
  const auto folder = export_folder();
  if (!folder) return fail("no_log_dir", "Could not determine log directory");
  const auto desktop = platform::desktop_dir();
  if (!desktop) return fail("no_desktop", fmt::format("Could not locate Desktop: {}", desktop.error()));
  // The date in the name is in local time, so a second export on the same day replaces the first
  // archive.
  const fs::path archive_path =
      *desktop / fmt::format("orvel-logs-{}.zip", core::format_local(std::chrono::system_clock::now(), "%Y-%m-%d"));

  std::error_code ignored;
  // Making the folder first means a folder that did not exist lists as empty and fails as no_logs,
  // not read_dir_failed. Errors from this call are ignored.
  fs::create_directories(*folder, ignored);
  auto files = list_log_files(*folder);
  if (!files) return fail("read_dir_failed", fmt::format("Could not read log directory: {}", files.error().message()));
  if (files->empty()) return fail("no_logs", "No log files found to export.");

  // A new account often has no desktop folder yet; a folder that cannot be made fails the create.
  fs::create_directories(*desktop, ignored);
  auto zip = ZipWriter::create(archive_path);
  if (!zip) return fail("create_failed", fmt::format("Could not create zip file: {}", zip.error()));
  for (const auto& file : *files) {
    const std::string name = file.filename().string();
    // A name that is not valid UTF-8 is left out of the archive without an error.
    if (!core::is_valid_utf8(name)) continue;
    // If the size cannot be read, file_size returns the largest uintmax_t value, so that entry
    // gets Zip64 records.
    if (auto started = zip->start_entry(name, fs::file_size(file, ignored)); !started) {
      return fail("zip_error", fmt::format("Zip error: {}", started.error()));
    }
    auto bytes = read_whole_file(file);
    // A failure part-way returns at once, and the writer's destructor then closes the partly
    // written archive.
    if (!bytes) return fail("read_failed", fmt::format("Could not read log file: {}", bytes.error()));
    if (auto written = zip->write(*bytes); !written) {
      return fail("write_failed", fmt::format("Could not write to zip: {}", written.error()));
    }
  }
  if (auto finished = zip->finish(); !finished) {
    return fail("zip_finish_failed", fmt::format("Could not finalise zip: {}", finished.error()));
  }
  const std::string path = core::lossy_utf8(archive_path.string());
  info(kTarget, "Exported logs to {}", path);
  return path;
}

}  // namespace orvel::logs
