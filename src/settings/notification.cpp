/*
 * Describes notification payloads, reads them from JSON, and shows them on the desktop.
 * notification_payload_from_json fills a payload field by field through the JSON record reader.
 * The recording_* functions build the fixed messages the recording engine raises.
 * show_app_notification checks the enableNotifications setting, shows the notification through the
 * app's Notifier state, and then announces it to the main window.
 */
#include "settings/notification.h"

#include "core/json.h"
#include "logs/log.h"
#include "settings/settings_store.h"
#include "shell/notification_service.h"

namespace orvel::settings {
namespace {
namespace logs = orvel::logs;
namespace json = core::json;
constexpr std::string_view kNotificationTarget = "orvel_recorder_lib::notification";

NotificationPayload recording_notification(std::string id, std::string title, std::string body) {
  return NotificationPayload{std::move(id), std::move(title), std::move(body), std::nullopt};
}
}  // namespace

std::expected<NotificationPayload, std::string> notification_payload_from_json(const json::Record& value) {
  // Field indexes used by the read callback follow this order: 0 id, 1 title, 2 body, 3 data.
  static constexpr json::FieldSpec kFields[] = {
      {"id"}, {"title"}, {"body", json::Presence::Optional}, {"data", json::Presence::Optional}};
  NotificationPayload payload;
  // Returns an error message for the reader, or none when the field was taken; values go straight
  // into payload.
  auto read = [&](std::size_t field, const json::Record& v) -> std::optional<std::string> {
    if (field == 3) {
      // Any non-null JSON is kept as written; null leaves data unset.
      if (!v.is_null()) payload.data = v;
      return std::nullopt;
    }
    if (field == 2 && v.is_null()) return std::nullopt;
    auto text = json::read_string(v);
    if (!text) return text.error();
    (field == 0 ? payload.id : field == 1 ? payload.title : payload.body.emplace()) = std::move(*text);
    return std::nullopt;
  };
  if (auto done = json::read_record(value, "NotificationPayload", kFields, read); !done)
    return std::unexpected(done.error());
  return payload;
}

NotificationPayload recording_started_notification() {
  return recording_notification("orvel_recording_started", "Recording Started",
                                "Your Orvel audio recording has started.");
}
NotificationPayload recording_stopped_notification() {
  return recording_notification("orvel_recording_stopped", "Recording Stopped",
                                "Your Orvel audio recording has stopped.");
}
NotificationPayload recording_stop_failed_notification() {
  return recording_notification("orvel_recording_error", "Error Stopping Orvel Recroding",
                                "Your Orvel audio recording has a problem.");
}
NotificationPayload recording_error_notification() {
  return recording_notification("orvel_recording_error", "Recording Error",
                                "Your Orvel audio recording encountered an error and has been stopped.");
}

std::expected<void, std::string> show_app_notification(shell::App& app, SettingsState& state,
                                                       NotificationPayload payload) {
  auto enabled = get_setting_value(app, state, SettingKey::EnableNotifications);
  // A missing setting, false or a string value all skip the notification and still count as
  // success.
  if (!enabled || *enabled != SettingValue(true)) {
    logs::debug(kNotificationTarget, "Notifications disabled");
    return {};
  }
  auto notifier = app.try_state<shell::Notifier>();
  // A missing body is shown as empty text.
  auto shown = notifier ? notifier->show(payload.title, payload.body.value_or(""))
                        : std::unexpected(std::string("the notification service is not installed"));
  if (!shown) return std::unexpected("failed to show notification: " + shown.error());

  // Through `main` only while it exists (emit_to fails otherwise, which is ignored); emit_to is
  // safe from any thread, unlike a window lookup. Members in key order: {"data":...,"id":...}.
  json::Record shown_payload = json::Record::object();
  // Absent data is sent as JSON null, so the key is always present.
  shown_payload["data"] = payload.data.value_or(nullptr);
  shown_payload["id"] = payload.id;
  (void)app.emit_to("main", "notification-shown", shown_payload);
  return {};
}

std::expected<void, std::string> show_notification(shell::App& app, SettingsState& state, NotificationPayload payload) {
  return show_app_notification(app, state, std::move(payload));
}

}  // namespace orvel::settings
