#include "app/setup.h"

#include "app/close_guard.h"
#include "app/deep_links.h"
#include "audio/device_watcher.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/stream_reconciliation.h"
#include "auth/login_state.h"
#include "auth/session_check.h"
#include "logs/log.h"
#include "logs/pipeline.h"
#include "logs/session_context.h"
#include "platform/app_folders.h"
#include "platform/url_scheme.h"
#include "settings/settings_state.h"
#include "settings/settings_store.h"
#include "settings/shortcut.h"
#include "shell/error_notice.h"
#include "shell/global_shortcut_x11.h"

#include <deployment.h>
#include <fmt/format.h>

namespace orvel::app {
namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib";
constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

void manage_shared_states(shell::App& app, const audio::DeviceEnumerator& enumerate) {
  app.manage_new<settings::SettingsState>();
  app.manage_new<recording::RecordingState>();
  app.manage_new<recording::RecordingProcessingState>();
  app.manage_new<auth::LoginState>();
  app.manage_new<auth::JwksCache>();
  // How a change of allowMultipleDevices re-reads the devices.
  app.manage(std::make_shared<settings::DeviceRefresh>(settings::DeviceRefresh{
      [enumerate](shell::App&, settings::SettingsState& state) { return audio::refresh_audio_devices(state, enumerate); }}));
  // How the device watcher brings a running recording in line after a refresh.
  app.manage(std::make_shared<audio::RecordingDeviceSync>(recording::recording_device_sync()));
}

void enumerate_devices(shell::App& app, settings::SettingsState& state, const audio::DeviceEnumerator& enumerate) {
  auto devices = enumerate();
  std::expected<void, AudioError> applied =
      devices ? audio::apply_device_selection(state, std::move(*devices)) : std::unexpected(devices.error());
  if (applied) return;
  logs::error(kLogTarget, {{"error", applied.error().debug()}}, "Error getting audio devices");
  // The cause in words; the error's debug form stays in the log.
  (void)shell::send_error_notice(app, fmt::format("Error getting audio devices: {}", applied.error().message), "info");
}

}  // namespace

std::expected<void, std::string> setup_app(shell::App& app, const SetupOptions& options) {
  // Shared states, in this order.
  manage_shared_states(app, options.enumerate);
  auto state = app.try_state<settings::SettingsState>();

  // Session identity, then forwarding.
  logs::init_session_identity(platform::app_log_dir());
  logs::enable_log_forwarding();

  // Close guard on `main`.
  guard_main_window(app);

  // URL scheme; a failure ends start-up.
  if (options.register_scheme) {
    if (auto registered = platform::register_url_scheme("orvel", deployment::kIdentifier, deployment::kProductName);
        !registered) {
      return std::unexpected(registered.error());
    }
  }

  // Deep links, including those the program was started with.
  app.listen(kDeepLinkEvent, [&app](std::string_view payload) { on_deep_link_urls(app, payload); });
  if (!options.start_urls.empty()) {
    const std::string payload = shell::Json(options.start_urls).dump();
    app.run_on_main([&app, payload] { on_deep_link_urls(app, payload); });
  }

  // Global shortcut facility; without it recording still works.
  if (auto installed = shell::install_global_shortcuts(app, settings::on_global_shortcut); !installed) {
    (void)shell::send_error_notice(
        app,
        fmt::format("Failed to install keyboard shortcut plugin, keyboard shortcuts may not work: {}",
                    installed.error()),
        std::nullopt);
  }

  // Settings (fills the cache).
  (void)settings::load_settings(app, *state);

  // Devices.
  enumerate_devices(app, *state, options.enumerate);

  // Device notifier.
  app.manage(audio::start_device_notifier(app, options.enumerate));
  return {};
}

}  // namespace orvel::app
