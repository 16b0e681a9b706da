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

PrivatePulse::PrivatePulse() : dir_(make_temp_dir("pulse")) {
  if (const char* server = std::getenv("PULSE_SERVER")) saved_server_ = server;
  start();
}

void PrivatePulse::restart() {
  kill();
  start();
}

void PrivatePulse::start() {
  const auto socket = dir_ / "native";
  {
    std::ofstream script(dir_ / "default.pa");
    script << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers\n"
           << "load-module module-null-sink sink_name=headset sink_properties=device.description=Headset\n"
           << "load-module module-null-source source_name=mic description=Microphone\n"
           << "set-default-sink speakers\n"
           << "set-default-source mic\n";
  }
  std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--system=false",
                                   "--disallow-exit", "--log-target=stderr", "--log-level=error",
                                   "-F", (dir_ / "default.pa").string()};
  std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                                  "XDG_CONFIG_HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "pulse.log").c_str(), O_WRONLY | O_CREAT, 0600);
  int rc = posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start pulseaudio");

  setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
  if (orvel::test::wait_until([&] {
        return std::filesystem::exists(socket) &&
               audio::backend::PulseConnection::connect("probe", std::chrono::seconds(1));
      }))
    return;
  kill();
  throw std::runtime_error("the private pulseaudio did not start");
}

void PrivatePulse::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

PrivatePulse::~PrivatePulse() {
  kill();
  if (saved_server_) {
    setenv("PULSE_SERVER", saved_server_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

namespace {
const std::string kMicrophoneArguments =
    "master=mic_feed.monitor source_name=mic rate=48000 channels=1 channel_map=mono master_channel_map=mono "
    "source_properties=device.description=Microphone";
}  // namespace

FedMicrophone::FedMicrophone()
    : feed_((pactl({"unload-module", "module-null-source"}), "module-null-sink"),
            "sink_name=mic_feed rate=48000 channels=1 channel_map=mono "
            "sink_properties=device.description=Microphone_feed") {
  plug();
  pactl({"set-default-source", "mic"});
}

void FedMicrophone::unplug() { microphone_.reset(); }

void FedMicrophone::plug() { microphone_.emplace("module-remap-source", kMicrophoneArguments); }

SilentServer::SilentServer() : path_(make_temp_dir("silent") / "native") {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot make the silent server's socket");
  }
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace orvel::test
