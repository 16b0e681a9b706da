// A PulseAudio daemon of the test's own, for cases that change the server for everyone (default
// device, killing the daemon) or that count device-change events, which other tests' devices on
// the shared daemon would disturb. While it lives PULSE_SERVER points at it, so the program under
// test and pactl both talk to it.
#pragma once

#include "support/pulse_fixture.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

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
  // The daemon's process, for a test that holds it (a server that stops answering for a while).
  pid_t pid() const { return pid_; }

 private:
  void start();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::optional<std::string> saved_server_;
};

// On a PrivatePulse: the daemon's only microphone, "mic" (the default source), fed by the sink
// "mic_feed": what plays into the sink is what the microphone hears. Unplugging it leaves no
// microphone at all; plugging it in again brings it back under the same name.
class FedMicrophone {
 public:
  FedMicrophone();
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
