/*
 * Turns pipeline events into records for the remote log shipper. install_remote_log_layer creates
 * a LogShipper and sets a forwarder that calls forward_log_event. forwarded_record keeps only
 * Error, Warn and Info events from the app's own targets and the interface's, and builds their
 * message and extras.
 */
#include "logs/remote_log_layer.h"

#include <cmath>
#include <map>

#include "core/json.h"
#include "logs/pipeline.h"

namespace orvel::logs {
namespace {

bool forwarded_target(std::string_view target) {
  // This test runs first, so "remote_logging..." never passes. "frontend_logs" and
  // "frontend_logs::x" pass but "frontend_logsx" does not. Any target starting with
  // "orvel_recorder" passes; "glib::Gtk" does not.
  if (target.starts_with("remote_logging")) return false;
  return target == "frontend_logs" || target.starts_with("frontend_logs::") || target.starts_with("orvel_recorder");
}

nlohmann::json field_json(const FieldValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          // JSON has no NaN or infinity, so those values become strings.
          if (std::isfinite(v)) return v;
          if (std::isnan(v)) return "NaN";
          return v > 0 ? "inf" : "-inf";
        } else {
          return v;
        }
      },
      value);
}

// "src/audio/recording/control.cpp" from wherever the build saw the file.
std::string_view source_path(std::string_view file) {
  const auto at = file.rfind("/src/");
  // For example, "/build/app/src/audio/a.cpp" becomes "src/audio/a.cpp". The last "/src/" counts,
  // and a path without one stays as it is.
  return at == std::string_view::npos ? file : file.substr(at + 1);
}

// The module path of a file of ours: "orvel_recorder_lib::audio::recording::control".
std::optional<std::string> module_path(std::string_view path) {
  if (!path.starts_with("src/")) return std::nullopt;
  path.remove_prefix(4);
  if (const auto dot = path.rfind('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  std::string module = "orvel_recorder_lib";
  // Trace: "src/audio/recording/control.cpp" loses "src/" and ".cpp", and each slash-separated
  // part is appended after "::". The last find returns npos, which is clamped to the end, and
  // start then moves past the end.
  for (std::size_t start = 0; start <= path.size();) {
    const auto slash = std::min(path.find('/', start), path.size());
    module += "::";
    module += path.substr(start, slash - start);
    start = slash + 1;
  }
  return module;
}

}  // namespace

std::optional<ForwardedRecord> forwarded_record(const Event& event) {
  LogLevel level;
  switch (event.level) {
    case Level::Error: level = LogLevel::Error; break;
    case Level::Warn: level = LogLevel::Warn; break;
    case Level::Info: level = LogLevel::Info; break;
    default: return std::nullopt;
  }
  if (!forwarded_target(event.target)) return std::nullopt;

  // The message is the event's first field; a field recorded again later wins.
  std::map<std::string, nlohmann::json> fields;
  if (!event.message.empty()) fields["message"] = event.message;
  // The map orders fields by name; a field named "message" overwrites the event's message.
  for (const Field& field : event.fields) fields[field.name] = field_json(field.value);

  ForwardedRecord record{"Backend log event", level, nlohmann::json::object()};
  if (auto it = fields.find("message"); it != fields.end()) {
    // A non-string message, such as the number 3, becomes its compact JSON text "3". With no
    // message at all, the record keeps "Backend log event".
    record.message = it->second.is_string() ? it->second.get<std::string>() : core::json::compact(it->second);
    fields.erase(it);
  }

  nlohmann::json& extras = record.extras;
  extras["logger_origin"] = "backend";
  extras["target"] = event.target;
  const std::string_view file = event.location.file_name();
  if (!file.empty()) {
    const std::string_view path = source_path(file);
    if (auto module = module_path(path)) extras["module_path"] = *module;
    extras["file"] = std::string(path);
  }
  if (event.location.line() != 0) extras["line"] = event.location.line();

  if (event.target == "frontend_logs") {
    if (auto it = fields.find("extra_json"); it != fields.end()) {
      if (it->second.is_string()) {
        // Parsing without exceptions yields a discarded value on bad text, which is not an object,
        // so nothing is merged. Members of a parsed object overwrite extras of the same name, such
        // as target.
        auto extra = nlohmann::json::parse(it->second.get<std::string>(), nullptr, false);
        if (extra.is_object())
          for (auto& [key, value] : extra.items()) extras[key] = value;
      }
      fields.erase(it);
    }
  }
  if (!fields.empty()) extras["fields"] = nlohmann::json(fields);
  return record;
}

void forward_log_event(const Event& event, LogShipper& shipper) {
  // Events raised on the shipper's worker thread are dropped, so nothing that thread logs is
  // submitted back to it.
  if (LogShipper::on_worker_thread()) return;
  if (auto record = forwarded_record(event)) shipper.submit(std::move(*record));
}

void install_remote_log_layer(ShipperOptions options) {
  // Lives until the process ends: any thread may be logging while it exits.
  auto* shipper = new LogShipper(std::move(options));
  set_forwarder([shipper](const Event& event) { forward_log_event(event, *shipper); });
}

}  // namespace orvel::logs
