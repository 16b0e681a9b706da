// Desktop notifications about the life of a recording, shown only while enableNotifications
// holds the boolean true; each one shown is announced as "notification-shown" {data, id}.
#pragma once

#include "core/json.h"

#include <expected>
#include <optional>
#include <string>

#include "settings/settings_state.h"
#include "shell/app.h"

namespace orvel::settings {

struct NotificationPayload {
  std::string id;
  std::string title;
  std::optional<std::string> body;
  std::optional<core::json::Record> data;  // any JSON, kept as written; null counts as none
};

// An object by its keys or the array [id, title, body, data], with the JSON reader's messages.
std::expected<NotificationPayload, std::string> notification_payload_from_json(const core::json::Record& value);

// The notifications the recording engine raises.
NotificationPayload recording_started_notification();
NotificationPayload recording_stopped_notification();
NotificationPayload recording_stop_failed_notification();
NotificationPayload recording_error_notification();

// Callable from any thread; the caller must not hold the SettingsState lock.
std::expected<void, std::string> show_app_notification(shell::App& app, SettingsState& state,
                                                       NotificationPayload payload);

// Command show_notification.
std::expected<void, std::string> show_notification(shell::App& app, SettingsState& state, NotificationPayload payload);

}  // namespace orvel::settings
