// A PulseAudio daemon of the test's own, for cases that change the server for everyone (default
// device, killing the daemon) or that count device-change events, which other tests' devices on
// the shared daemon would disturb. While it lives PULSE_SERVER points at it, so the program under
// test and pactl both talk to it. On PipeWire (ORVEL_AUDIO_SERVER=pipewire) it is a PipeWire of
// its own with its PulseAudio server (pipewire, wireplumber, pipewire-pulse).
#pragma once

#include "support/pulse_fixture.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvel::test {

class PrivatePulse {
 public:
  // Null sinks "speakers" (default) and "headset", null source "mic" (default).
  PrivatePulse();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Kills the daemon now (the server disappears under its clients).
  void kill();
  // Starts it again on the same socket, with the same devices.
  void restart();
  // The PulseAudio server's process (pipewire-pulse on PipeWire), for a test that holds it (a
  // server that stops answering for a while).
  pid_t pid() const { return pids_.empty() ? -1 : pids_.back(); }
  // Takes the microphone "mic" away: the server has no source but the monitors.
  void remove_microphone();

 private:
  void start();
  void start_pipewire(const std::filesystem::path& socket);
  void spawn(std::vector<std::string> args, const std::string& log);
  std::filesystem::path dir_;
  std::vector<pid_t> pids_;  // the server's processes, the one clients talk to last
  std::uint32_t microphone_module_ = 0;
  std::optional<std::string> saved_server_;
};

// On a PrivatePulse: the daemon's only microphone, "mic" (the default source), fed by the sink
// "mic_feed": what plays into the sink is what the microphone hears. Unplugging it leaves no
// microphone at all; plugging it in again brings it back under the same name.
class FedMicrophone {
 public:
  explicit FedMicrophone(PrivatePulse& pulse);
  void unplug();
  void plug();

 private:
  PulseModule feed_;
  std::optional<PulseModule> microphone_;
};

// A Unix socket that accepts connections and never answers: a hung server.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  std::string address() const { return "unix:" + path_.string(); }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace orvel::test
