/*
 * Settings, notification and shortcut commands. Most fetch the settings state registered as
 * "state", read their inputs in order, call the settings module and answer with JSON. A missing
 * state or an unreadable input is answered with that error before the settings module is called.
 * Module failures are plain strings, so they are rejected as JSON strings.
 */
#include "app/commands.h"

#include "settings/notification.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"

namespace orvel::app::commands {
namespace {

// These failures are bare text rather than audio errors, so the string itself becomes the
// rejection, and success answers null.
shell::InvokeResult text_answer(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(shell::Json(result.error()));
  return shell::Json(nullptr);
}


}  // namespace

shell::InvokeResult read_settings(CommandInput& in) {
  auto state = in.state<settings::SettingsState>("state");
  if (!state) return std::unexpected(state.error());
  return shell::Json(settings::to_json(settings::read_settings(in.app(), **state)));
}

shell::InvokeResult update_setting(CommandInput& in) {
  auto state = in.state<settings::SettingsState>("state");
  if (!state) return std::unexpected(state.error());
  // The key is read before the value, so when both are bad, the key's error is the one answered.
  auto key = in.read_with("key", [](const shell::Json& v) { return settings::setting_key_from_json(v); });
  if (!key) return std::unexpected(key.error());
  auto value = in.read_with("value", [](const shell::Json& v) { return settings::setting_value_from_json(v); });
  if (!value) return std::unexpected(value.error());
  auto updated = settings::update_setting(in.app(), **state, *key, std::move(*value));
  // On success the page gets the result of the update back as JSON rather than null.
  if (!updated) return std::unexpected(shell::Json(updated.error()));
  return shell::Json(settings::to_json(*updated));
}

shell::InvokeResult show_notification(CommandInput& in) {
  auto state = in.state<settings::SettingsState>("state");
  if (!state) return std::unexpected(state.error());
  auto payload = in.read_with("payload", [](const shell::Json& v) { return settings::notification_payload_from_json(v); });
  if (!payload) return std::unexpected(payload.error());
  return text_answer(settings::show_notification(in.app(), **state, std::move(*payload)));
}

shell::InvokeResult enable_keys(CommandInput& in) {
  auto state = in.state<settings::SettingsState>("state");
  if (!state) return std::unexpected(state.error());
  return text_answer(settings::enable_keys(in.app(), **state));
}

// The only command here that reads no settings state and no inputs.
shell::InvokeResult disable_keys(CommandInput& in) { return text_answer(settings::disable_keys(in.app())); }

}  // namespace orvel::app::commands
