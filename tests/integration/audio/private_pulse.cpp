/*
 * Runs a private audio server for one test and provides two related fixtures. PrivatePulse makes a
 * temporary directory and remembers PULSE_SERVER, then start() spawns either pulseaudio with a
 * one-line script or the three PipeWire daemons. It points PULSE_SERVER at the new socket, waits
 * for a probe connection to succeed, loads the two null sinks and the mic source, and waits until
 * the defaults hold. kill() SIGKILLs and reaps every spawned process, restart() is kill followed
 * by start in the same directory, and the destructor kills the server and restores PULSE_SERVER.
 * FedMicrophone swaps the mic for a remap of a feed sink, and SilentServer is a listening socket
 * that is never read.
 */
#include "private_pulse.h"

#include "audio/backend/pulse_connection.h"
#include "support/temp_home.h"
#include "support/wait.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace orvel::test {

// The previous PULSE_SERVER is saved before start() overwrites it, so the destructor can put it
// back.
PrivatePulse::PrivatePulse() : dir_(make_temp_dir("pulse")) {
  if (const char* server = std::getenv("PULSE_SERVER")) saved_server_ = server;
  start();
}

// Reuses dir_, so the same socket path and devices come back, and start_pipewire clears stale
// sockets first.
void PrivatePulse::restart() {
  kill();
  start();
}

void PrivatePulse::spawn(std::vector<std::string> args, const std::string& log) {
  // The environment is built from scratch: home and the XDG directories all lie inside dir_, so
  // the daemons see no user configuration and put their sockets under dir_/runtime.
  std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
                                  "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                  "XDG_STATE_HOME=" + (dir_ / "state").string(), "PATH=/usr/bin:/bin",
                                  // PipeWire's daemons talk to no desktop's session bus.
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()};
  // The pointers point into args and env, which must outlive posix_spawnp. Taking args by value
  // gives writable char* buffers.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdout is discarded and stderr is appended to a log inside dir_, so a restart adds to the same
  // file.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / log).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0]. The child is not waited for here; its pid is kept for
  // kill(), in spawn order.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  pids_.push_back(pid);
}

// As scripts/with-test-services starts it: Debian's configuration with the test services' own in
// place of the user's.
void PrivatePulse::start_pipewire(const std::filesystem::path& socket) {
  std::filesystem::create_directories(dir_ / "state");
  // Overwrites on every start, so a restart gets a fresh copy of the configuration.
  std::filesystem::copy(pipewire_config_dir(), dir_ / "config",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  // A killed one's sockets stay behind.
  std::filesystem::remove(dir_ / "runtime" / "pipewire-0");
  std::filesystem::remove(socket);
  spawn({"pipewire"}, "pipewire.log");
  // WirePlumber gives up when PipeWire does not answer yet.
  if (!wait_until([&] { return std::filesystem::exists(dir_ / "runtime" / "pipewire-0"); })) return;
  spawn({"wireplumber"}, "wireplumber.log");
  spawn({"pipewire-pulse"}, "pipewire-pulse.log");
}

void PrivatePulse::start() {
  std::filesystem::create_directories(dir_ / "runtime");
  // The runtime directory is owner-only (0700), as the XDG runtime directory must be.
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  std::filesystem::path socket;
  if (on_pipewire()) {
    socket = dir_ / "runtime" / "pulse" / "native";
    start_pipewire(socket);
  } else {
    socket = dir_ / "native";
    // The script loads only the native protocol, with anonymous authentication, on a socket named
    // explicitly, so any local client connects without a cookie.
    std::ofstream(dir_ / "default.pa") << "load-module module-native-protocol-unix socket=" << socket.string()
                                       << " auth-anonymous=1\n";
    spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--system=false", "--disallow-exit",
           "--log-target=stderr", "--log-level=error", "-F", (dir_ / "default.pa").string()},
          "pulse.log");
  }

  // Set before the wait, so the probe and every later pactl call reach this server.
  setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  const bool ready = wait_until([&] {
    // The socket's existence is checked first so no connection is attempted too early, and each
    // probe is bounded to one second.
    return std::filesystem::exists(socket) && audio::backend::PulseConnection::connect("probe", std::chrono::seconds(1));
  });
  if (!ready) {
    kill();
    throw std::runtime_error("the private audio server did not start (" + dir_.string() + ")");
  }
  pactl({"load-module", "module-null-sink", "sink_name=speakers sink_properties=device.description=Speakers"});
  pactl({"load-module", "module-null-sink", "sink_name=headset sink_properties=device.description=Headset"});
  const ModuleLoad microphone = null_source("source_name=mic description=Microphone");
  // pactl prints the new module's index, which is parsed and kept so remove_microphone unloads
  // exactly this module.
  microphone_module_ = static_cast<std::uint32_t>(std::stoul(pactl({"load-module", microphone.name, microphone.arguments})));
  // On PipeWire the defaults are WirePlumber's, which refuses them until it is up and applies them
  // in its own time.
  const auto defaults_taken = [] {
    try {
      pactl({"set-default-sink", "speakers"});
      pactl({"set-default-source", "mic"});
      // pactl's output ends in a newline, so the comparisons include it. A throwing pactl counts
      // as not yet ready.
      return pactl({"get-default-sink"}) == "speakers\n" && pactl({"get-default-source"}) == "mic\n";
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  if (!wait_until(defaults_taken)) {
    kill();
    throw std::runtime_error("the private audio server did not take its default devices (" + dir_.string() + ")");
  }
}

void PrivatePulse::remove_microphone() { pactl({"unload-module", std::to_string(microphone_module_)}); }

void PrivatePulse::kill() {
  // Every process is signalled before any is reaped. Clearing the list makes a second kill, such
  // as the destructor's after an explicit kill, do nothing.
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (pid_t pid : pids_) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  pids_.clear();
}

PrivatePulse::~PrivatePulse() {
  kill();
  // Restores the value saved at construction, or removes the variable if there was none.
  if (saved_server_) {
    setenv("PULSE_SERVER", saved_server_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

namespace {
// A mono 48 kHz remap source named "mic", whose master is the monitor of the feed sink.
const std::string kMicrophoneArguments =
    "master=mic_feed.monitor source_name=mic rate=48000 channels=1 channel_map=mono master_channel_map=mono "
    "source_properties=device.description=Microphone";
}  // namespace

// The comma operator unloads the old mic before feed_ is built, so "mic" is free when plug()
// creates the new one.
FedMicrophone::FedMicrophone(PrivatePulse& pulse)
    : feed_((pulse.remove_microphone(), "module-null-sink"),
            "sink_name=mic_feed rate=48000 channels=1 channel_map=mono "
            "sink_properties=device.description=Microphone_feed") {
  plug();
  // Set again because the removed microphone was the default source.
  pactl({"set-default-source", "mic"});
}

void FedMicrophone::unplug() { microphone_.reset(); }

// Uses the same arguments every time, so the source returns under the name "mic".
void FedMicrophone::plug() { microphone_.emplace("module-remap-source", kMicrophoneArguments); }

SilentServer::SilentServer() : path_(make_temp_dir("silent") / "native") {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  // With a backlog of 16, connects complete in the kernel even though nothing accepts them, so
  // clients connect and then wait forever.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot make the silent server's socket");
  }
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace orvel::test
