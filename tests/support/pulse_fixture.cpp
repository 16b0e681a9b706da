/*
 * Drives a PulseAudio or PipeWire server for tests. It spawns command-line tools (pactl, pacat,
 * parec, sox) as child processes, loads server modules that are unloaded when their owner is
 * destroyed, plays samples into sinks and records sources. It also measures how strongly a tone
 * sounds in recorded samples. start_tool and wait_tool start and reap most children, and run and
 * pactl add capture of the whole output. On PipeWire, chosen through ORVEL_AUDIO_SERVER, a null
 * source becomes a null sink with a source media class, and a sine source becomes a pipe source
 * fed by sox.
 */
#include "support/pulse_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <numbers>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_home.h"

extern char** environ;

namespace orvel::test {

// Spawns args[0], searched on PATH, with the caller's environment. With capture, stdout and stderr
// share one pipe whose read end is returned in out; without it, stdout goes to /dev/null and out
// is -1. Throws when the pipe or the spawn fails.
Tool start_tool(const std::vector<std::string>& args, bool capture) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    // O_CLOEXEC keeps both pipe ends out of the child after exec; dup2 clears that flag on the
    // duplicates at descriptors 1 and 2, so only those survive in the tool.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  Tool child;
  int rc = posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or reading out would never reach end of file once the
  // child exits.
  if (capture) close(fds[1]);
  if (rc != 0) {
    if (capture) close(fds[0]);
    throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  }
  child.out = capture ? fds[0] : -1;
  return child;
}

// Retries the wait while a signal interrupts it. Returns the exit status, or 128 plus the signal
// number for a child killed by a signal, as shells report it: SIGTERM (15) gives 143.
int wait_tool(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Reads up to `limit` bytes (or to the end) from fd.
std::string read_fd(int fd, std::size_t limit = SIZE_MAX) {
  std::string data;
  char buffer[65536];
  while (data.size() < limit) {
    // Never asks for more than limit still allows, so the result holds at most limit bytes. A read
    // of 0 (end of file) or an error other than EINTR ends the loop.
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

// Reads to end of file before waiting, so a child with much output cannot block on a full pipe
// while the parent waits for it. The output is stdout and stderr together.
std::string run(const std::vector<std::string>& args, int& status) {
  Tool child = start_tool(args, true);
  std::string output = read_fd(child.out);
  close(child.out);
  status = wait_tool(child.pid);
  return output;
}

}  // namespace

// Gives false both when pactl cannot reach a server and when pactl cannot be started at all (run
// throws).
bool pulse_available() {
  try {
    int status = 0;
    run({"pactl", "info"}, status);
    return status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Only the exact value pipewire selects PipeWire; an unset variable or any other value means
// PulseAudio.
bool on_pipewire() {
  const char* server = std::getenv("ORVEL_AUDIO_SERVER");
  return server != nullptr && std::string_view(server) == "pipewire";
}

// ORVEL_PIPEWIRE_CONFIG is a path fixed when this file is compiled.
std::filesystem::path pipewire_config_dir() { return ORVEL_PIPEWIRE_CONFIG; }

// The exception carries the exit status and the combined output, so a failing test shows why pactl
// refused.
std::string pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = 0;
  std::string output = run(argv, status);
  if (status != 0) throw std::runtime_error("pactl failed (" + std::to_string(status) + "): " + output);
  return output;
}

PulseModule::PulseModule(const std::string& name, const std::string& arguments) {
  std::vector<std::string> args{"load-module", name};
  if (!arguments.empty()) args.push_back(arguments);
  // load-module prints the new module's index; stoul throws when the output holds no number.
  index_ = static_cast<std::uint32_t>(std::stoul(pactl(args)));
}

// The moved-from module is marked unloaded, so only one owner ever unloads the index.
PulseModule::PulseModule(PulseModule&& other) noexcept : index_(other.index_), loaded_(other.loaded_) {
  other.loaded_ = false;
}

PulseModule::~PulseModule() {
  try {
    unload();
  } catch (const std::exception&) {
    // Already gone with the daemon: nothing to undo.
  }
}

// loaded_ is cleared before pactl runs, so an unload that throws is not tried again by the
// destructor.
void PulseModule::unload() {
  if (!loaded_) return;
  loaded_ = false;
  pactl({"unload-module", std::to_string(index_)});
}

ModuleLoad null_source(const std::string& arguments) {
  // Arguments are split at whitespace and rejoined with single spaces. Only source_name and
  // description words are renamed to their sink forms: "source_name=a description=b" becomes
  // "media.class=Audio/Source/Virtual sink_name=a sink_properties=device.description=b".
  if (!on_pipewire()) return {"module-null-source", arguments};
  std::string translated = "media.class=Audio/Source/Virtual";
  std::istringstream words(arguments);
  for (std::string word; words >> word;) {
    if (word.starts_with("source_name=")) word = "sink_name=" + word.substr(word.find('=') + 1);
    if (word.starts_with("description=")) word = "sink_properties=device.description=" + word.substr(word.find('=') + 1);
    translated += " " + word;
  }
  return {"module-null-sink", translated};
}

SoundPlayer::SoundPlayer(const std::string& sink, const std::vector<float>& samples) {
  // The samples are written raw, as native floats, into a fresh temporary directory. The inner
  // scope closes the file before pacat is started on it.
  file_ = make_temp_dir("sound") / "sound.f32";
  {
    std::ofstream out(file_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  // A deep buffer: a player that falls behind on a busy machine would leave gaps in the sound.
  pid_ = start_tool({"pacat", "--playback", "--raw", "--device=" + sink, "--format=float32le",
                      "--rate=" + std::to_string(kTestRate), "--channels=1", "--latency-msec=500", file_.string()},
                     false)
             .pid;
}

SoundPlayer::~SoundPlayer() {
  // SIGTERM stops pacat whether or not it has played to the end; reaping it first means the file
  // is no longer in use when its directory is removed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    wait_tool(pid_);
  }
  std::error_code ignored;
  std::filesystem::remove_all(file_.parent_path(), ignored);
}

namespace {
// frames = duration in ms × kTestRate / 1000, and the sine starts at phase zero.
std::vector<float> sine(double frequency_hz, float amplitude, std::chrono::milliseconds duration) {
  const auto frames = static_cast<std::size_t>(duration.count()) * kTestRate / 1000;
  std::vector<float> samples(frames);
  for (std::size_t i = 0; i < frames; ++i)
    samples[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency_hz * i / kTestRate));
  return samples;
}
}  // namespace

TonePlayer::TonePlayer(const std::string& sink, double frequency_hz, float amplitude,
                       std::chrono::milliseconds duration)
    : SoundPlayer(sink, sine(frequency_hz, amplitude, duration)) {}

// Without PipeWire, the server's own sine source module makes the tone and the constructor returns
// early. On PipeWire, a pipe source is loaded and sox writes the tone into it.
SineSource::SineSource(const std::string& name, double frequency_hz, int rate) {
  const std::string description = " source_properties=device.description=" + name;
  if (!on_pipewire()) {
    source_.emplace("module-sine-source", fmt::format("source_name={} rate={} frequency={}{}", name, rate,
                                                      frequency_hz, description));
    return;
  }
  pipe_ = make_temp_dir("sine") / "pipe";
  source_.emplace("module-pipe-source", fmt::format("source_name={} file={} format=float32le rate={} channels=1{}",
                                                    name, pipe_.string(), rate, description));
  // PipeWire reads a pipe source at its own pace: sox writes the sine as fast as the pipe takes it.
  const std::vector<std::string> args = {"sox", "-q", "-n", "-r", std::to_string(rate), "-c", "1", "-e", "floating-point",
                                         "-b", "32", "-t", "raw", "-", "synth", "sine", fmt::format("{}", frequency_hz),
                                         "vol", "0.5"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe is opened inside the child, so if that open blocks it holds only sox, not this
  // process.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, pipe_.c_str(), O_WRONLY, 0);
  // writer_ is set only by this spawn; unload checks it to decide whether there is a sox to stop.
  const int rc = posix_spawnp(&writer_, "sox", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start sox: ") + std::strerror(rc));
}

SineSource::~SineSource() {
  try {
    unload();
  } catch (const std::exception&) {
    // Already gone with the server: nothing to undo.
  }
}

// Kills and reaps sox before unloading the module, then removes the pipe's directory. writer_ is
// reset, so a second call (the destructor after an explicit unload) skips this part.
void SineSource::unload() {
  if (writer_ > 0) {
    kill(writer_, SIGKILL);
    wait_tool(writer_);
    writer_ = -1;
    std::error_code ignored;
    std::filesystem::remove_all(pipe_.parent_path(), ignored);
  }
  if (source_) source_->unload();
}

// Gives each process its own devices, since the pid in the names keeps parallel runs apart. The
// microphone is a remap of a null sink's monitor, and a separate null sink serves as output. A 440
// Hz tone plays into the microphone's feed and a 1 kHz tone into the output, each for two minutes.
SteadyDevices::SteadyDevices(const std::string& tag)
    : mic(tag + std::to_string(getpid()) + "_mic"),
      out(tag + std::to_string(getpid()) + "_out"),
      feed_("module-null-sink", "sink_name=" + mic + "_feed rate=48000"),
      mic_module_("module-remap-source", "master=" + mic + "_feed.monitor source_name=" + mic +
                                             " source_properties=device.description=" + mic),
      out_module_("module-null-sink", "sink_name=" + out + " rate=48000 sink_properties=device.description=" + out),
      voice_(mic + "_feed", 440, 0.5f, std::chrono::seconds(120)),
      tone_(out, 1000, 0.5f, std::chrono::seconds(120)) {}

// frames = ms × kTestRate / 1000. Exactly that many bytes are read before parec is stopped with
// SIGTERM. Fewer bytes means parec ended early, and the function throws.
std::vector<float> record_source(const std::string& source, std::chrono::milliseconds duration) {
  const auto frames = static_cast<std::size_t>(duration.count()) * kTestRate / 1000;
  Tool child = start_tool({"parec", "--raw", "--device=" + source, "--format=float32le",
                       "--rate=" + std::to_string(kTestRate), "--channels=1", "--latency-msec=10"},
                      true);
  std::string data = read_fd(child.out, frames * sizeof(float));
  close(child.out);
  kill(child.pid, SIGTERM);
  wait_tool(child.pid);
  if (data.size() < frames * sizeof(float))
    throw std::runtime_error("parec delivered " + std::to_string(data.size()) + " bytes from " + source);
  std::vector<float> samples(frames);
  std::memcpy(samples.data(), data.data(), frames * sizeof(float));
  return samples;
}

double tone_amplitude(std::span<const float> samples, double frequency_hz, std::uint32_t rate) {
  if (samples.empty()) return 0;
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency_hz / rate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // The max with 0 keeps a tiny negative power from rounding away from sqrt.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

// Splits the samples into 100 ms windows (rate / 10 frames), dropping a short tail, and returns
// the median window amplitude, so a dropout in a few windows does not move it. For example, 1 s at
// 48000 Hz gives 10 windows of 4800, and index 5 is taken. With less than one window, the whole
// span is measured.
double steady_tone_amplitude(std::span<const float> samples, double frequency_hz, std::uint32_t rate) {
  const std::size_t window = rate / 10;
  std::vector<double> amplitudes;
  for (std::size_t from = 0; from + window <= samples.size(); from += window) {
    amplitudes.push_back(tone_amplitude(samples.subspan(from, window), frequency_hz, rate));
  }
  if (amplitudes.empty()) return tone_amplitude(samples, frequency_hz, rate);
  std::nth_element(amplitudes.begin(), amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2),
                   amplitudes.end());
  return amplitudes[amplitudes.size() / 2];
}

}  // namespace orvel::test
