// The setup step: runs once on the event-loop thread after `main` exists and before any command.
#pragma once

#include "audio/devices.h"
#include "shell/app.h"

#include <expected>
#include <string>
#include <vector>

namespace orvel::app {

struct SetupOptions {
  // URLs of our scheme on the program's own command line; they reach the deep-link listener.
  std::vector<std::string> start_urls;
  // The device enumeration (a test may stand in for the audio server).
  audio::DeviceEnumerator enumerate = audio::list_pulse_devices;
  // Whether the URL scheme is registered with the desktop (tests of other steps switch it off).
  bool register_scheme = true;
};

// An error ends the process with "Failed to setup app: error encountered during setup hook: {}".
std::expected<void, std::string> setup_app(shell::App& app, const SetupOptions& options = {});

}  // namespace orvel::app
