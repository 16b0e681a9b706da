#include "logs/log_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "logs/log_archive.h"
#include "logs/pipeline.h"
#include "logs/session_context.h"
#include "platform/app_folders.h"

namespace orvel::logs {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "orvel_recorder_lib::logs";
constexpr std::string_view kCommand = "send_logs";

// How the JSON reader names a value it did not expect.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string invalid_args(std::string_view key, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, kCommand, cause);
}

std::string missing_key(std::string_view key) {
  return fmt::format("command {} missing required key {}", kCommand, key);
}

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
  if (auto dir = log_dir()) return dir;
  if (const auto* context = session_context(); context && context->app_log_dir) return context->app_log_dir;
  return platform::app_log_dir();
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

std::expected<LogLevel, std::string> log_level_from_json(const nlohmann::json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object()) {
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    name = value.begin().key();
    if (!value.begin()->is_null()) return std::unexpected(invalid_type(*value.begin(), "unit variant"));
  } else {
    return std::unexpected(invalid_type(value, "string or map"));
  }
  for (auto level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug}) {
    if (name == to_string(level)) return level;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `error`, `warn`, `info`, `debug`", name));
}

void send_logs(const std::string& message, LogLevel level, const nlohmann::json& extra) {
  log(event_level(level), "frontend_logs", {{"extra_json", extra.dump()}}, "[Frontend] {}", message);
}

std::expected<nlohmann::json, std::string> send_logs_command(const nlohmann::json& args) {
  const auto member = [&](const char* key) -> const nlohmann::json* {
    if (!args.is_object()) return nullptr;
    auto found = args.find(key);
    return found == args.end() ? nullptr : &*found;
  };
  const auto* message = member("message");
  if (!message) return std::unexpected(missing_key("message"));
  if (!message->is_string()) return std::unexpected(invalid_args("message", invalid_type(*message, "a string")));
  const auto* level_value = member("level");
  if (!level_value) return std::unexpected(missing_key("level"));
  auto level = log_level_from_json(*level_value);
  if (!level) return std::unexpected(invalid_args("level", level.error()));
  const auto* extra = member("extra");
  send_logs(message->get<std::string>(), *level, extra ? *extra : nlohmann::json(nullptr));
  return nlohmann::json(nullptr);
}

std::expected<std::string, LogCommandError> export_logs() {
  const auto fail = [](std::string code, std::string message) {
    return std::unexpected(LogCommandError{std::move(code), std::move(message)});
  };
  const auto folder = export_folder();
  if (!folder) return fail("no_log_dir", "Could not determine log directory");
  const auto desktop = platform::desktop_dir();
  if (!desktop) return fail("no_desktop", fmt::format("Could not locate Desktop: {}", desktop.error()));
  const fs::path archive_path =
      *desktop / fmt::format("orvel-logs-{}.zip", local_time_text(std::chrono::system_clock::now(), "%Y-%m-%d"));

  std::error_code ignored;
  fs::create_directories(*folder, ignored);
  auto files = list_log_files(*folder);
  if (!files) return fail("read_dir_failed", fmt::format("Could not read log directory: {}", files.error().message()));
  if (files->empty()) return fail("no_logs", "No log files found to export.");

  auto zip = ZipWriter::create(archive_path);
  if (!zip) return fail("create_failed", fmt::format("Could not create zip file: {}", zip.error()));
  for (const auto& file : *files) {
    const std::string name = file.filename().string();
    if (!platform::is_valid_utf8(name)) continue;
    if (auto started = zip->start_entry(name, fs::file_size(file, ignored)); !started) {
      return fail("zip_error", fmt::format("Zip error: {}", started.error()));
    }
    auto bytes = read_whole_file(file);
    if (!bytes) return fail("read_failed", fmt::format("Could not read log file: {}", bytes.error()));
    if (auto written = zip->write(*bytes); !written) {
      return fail("write_failed", fmt::format("Could not write to zip: {}", written.error()));
    }
  }
  if (auto finished = zip->finish(); !finished) {
    return fail("zip_finish_failed", fmt::format("Could not finalise zip: {}", finished.error()));
  }
  const std::string path = platform::lossy_utf8(archive_path.string());
  info(kTarget, "Exported logs to {}", path);
  return path;
}

}  // namespace orvel::logs
