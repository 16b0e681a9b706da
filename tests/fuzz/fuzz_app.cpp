/*
 * Builds, on first use, the one headless app that the bridge and link fuzz targets share. The
 * private home comes first, so any file the app writes lands in the temporary folder. Then the
 * shared states are managed, the device list is filled from a fixed pair, the dispatcher becomes
 * the command handler, a main window is made, and pending work runs once so each input meets a
 * settled app.
 */
#include "fuzz_app.h"

#include "app/dispatcher.h"
#include "audio/recording/recording_state.h"
#include "settings/settings_state.h"
#include "audio/devices.h"
#include "auth/login_state.h"
#include "auth/session_check.h"
#include "fuzz_home.h"
#include "settings/settings_store.h"

namespace orvel::fuzz {
namespace {

// A fixed default input and output, so device commands have the known ids "mic" and "speakers" to
// pick.
audio::DeviceList two_devices() {
  return std::vector<AudioDevice>{
      {.name = "Mic", .id = "mic", .type = DeviceType::Input, .is_default = true},
      {.name = "Speakers", .id = "speakers", .type = DeviceType::Output, .is_default = true},
  };
}

}  // namespace

shell::HeadlessApp& fuzz_app() {
  // Made with new and never deleted, so the app outlives every input; the lambda runs once as a
  // static initializer.
  static shell::HeadlessApp* app = [] {
    (void)private_home();
    auto* made = new shell::HeadlessApp();
    made->manage_new<settings::SettingsState>();
    made->manage_new<recording::RecordingState>();
    made->manage_new<recording::RecordingProcessingState>();
    made->manage_new<auth::LoginState>();
    made->manage_new<auth::JwksCache>();
    made->manage(std::make_shared<settings::DeviceRefresh>(settings::DeviceRefresh{
        [](shell::App&, settings::SettingsState& state) { return audio::refresh_audio_devices(state, two_devices); }}));
    (void)audio::refresh_audio_devices(*made->try_state<settings::SettingsState>(), two_devices);
    made->set_command_handler(app::invoke_handler);
    (void)made->create_window(shell::make_window_config("main"));
    made->run_pending();
    return made;
  }();
  return *app;
}

}  // namespace orvel::fuzz
