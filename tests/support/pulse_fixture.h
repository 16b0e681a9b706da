// Helpers for tests that talk to the private PulseAudio daemon of scripts/with-test-services
// (found through PULSE_SERVER): load and unload modules, play a tone, record a device, and
// measure a tone in what was recorded. They drive pactl, pacat and parec, so a test sees the
// daemon the way any other client does.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace orvel::test {

// True when a PulseAudio daemon answers (the test services are running).
bool pulse_available();

// True when the tests run on PipeWire's PulseAudio server (pipewire-pulse) rather than on
// PulseAudio: scripts/with-test-services says which in ORVEL_AUDIO_SERVER.
bool on_pipewire();

// Why a test that suspends a device does not run on PipeWire: pipewire-pulse 0.3.65 takes the
// suspend, but after `pactl suspend-* NAME 0` a remapped source never delivers again, nor does a
// null sink that was being recorded.
inline constexpr const char* kNoResumeOnPipeWire =
    "pipewire-pulse 0.3.65 does not bring a device suspended by `pactl suspend-*` back (a remapped source, a null "
    "sink being recorded), so a stalled device cannot return: this runs on PulseAudio only";

// Where the test services' own PipeWire configuration lives (scripts/pipewire-config): laid out as
// XDG_CONFIG_HOME, it turns off what would reach the machine's own devices.
std::filesystem::path pipewire_config_dir();

// Runs `pactl ARGS...` and returns its standard output; throws std::runtime_error with pactl's
// output when it fails.
std::string pactl(const std::vector<std::string>& args);

// What `pactl load-module` is given.
struct ModuleLoad {
  std::string name, arguments;
};

// A module loaded for the lifetime of the object, e.g.
//   PulseModule headset("module-null-sink", "sink_name=headset");
class PulseModule {
 public:
  PulseModule(const std::string& name, const std::string& arguments = {});
  explicit PulseModule(const ModuleLoad& load) : PulseModule(load.name, load.arguments) {}
  ~PulseModule();
  PulseModule(PulseModule&& other) noexcept;
  PulseModule& operator=(PulseModule&&) = delete;
  PulseModule(const PulseModule&) = delete;
  PulseModule& operator=(const PulseModule&) = delete;

  std::uint32_t index() const { return index_; }
  // Unloads now (a device vanishing while in use); the destructor then does nothing.
  void unload();

 private:
  std::uint32_t index_;
  bool loaded_ = true;
};

// A source that delivers silence: PulseAudio's module-null-source; pipewire-pulse has none, and
// its null sink made a source is the same device there. `arguments` are module-null-source's
// (source_name=, rate=, channels=, description=).
ModuleLoad null_source(const std::string& arguments);

// Plays mono samples at kTestRate into a sink until destroyed (or until they end).
class SoundPlayer {
 public:
  SoundPlayer(const std::string& sink, const std::vector<float>& samples);
  ~SoundPlayer();
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

// Plays a mono sine into a sink until destroyed (or for `duration`, whichever comes first).
class TonePlayer : public SoundPlayer {
 public:
  TonePlayer(const std::string& sink, double frequency_hz, float amplitude = 0.5f,
             std::chrono::milliseconds duration = std::chrono::seconds(30));
};

// A microphone that hears a sine: PulseAudio's module-sine-source. pipewire-pulse has none: there
// it is a pipe source that sox writes the sine into.
class SineSource {
 public:
  SineSource(const std::string& name, double frequency_hz, int rate = 48000);
  ~SineSource();
  SineSource(const SineSource&) = delete;
  SineSource& operator=(const SineSource&) = delete;
  // The microphone goes (unplugged while in use); the destructor then does nothing.
  void unload();

 private:
  std::optional<PulseModule> source_;
  std::filesystem::path pipe_;
  pid_t writer_ = -1;
};

// A microphone and an output of this process's own, both delivering steadily for two minutes: a
// 440 Hz tone into a sink whose monitor a remapped source exposes ("<tag><pid>_mic"), and a 1 kHz
// tone into the sink to record ("<tag><pid>_out").
struct SteadyDevices {
  explicit SteadyDevices(const std::string& tag);
  std::string mic, out;

 private:
  PulseModule feed_, mic_module_, out_module_;
  TonePlayer voice_, tone_;
};

// A tool (pactl, pacat, parec) started from PATH; with `capture`, its standard output (and error)
// come back on the pipe `out`.
struct Tool {
  pid_t pid = -1;
  int out = -1;
};
Tool start_tool(const std::vector<std::string>& args, bool capture);
// Its exit status (128 + the signal when killed).
int wait_tool(pid_t pid);

inline constexpr std::uint32_t kTestRate = 48000;

// Records `duration` of mono float samples at kTestRate from a source (a monitor is named
// "<sink>.monitor"). Throws std::runtime_error when parec fails or delivers nothing.
std::vector<float> record_source(const std::string& source, std::chrono::milliseconds duration);

// The amplitude of the sine at `frequency_hz` in `samples` (Goertzel): a full-scale sine gives 1.
double tone_amplitude(std::span<const float> samples, double frequency_hz,
                      std::uint32_t rate = kTestRate);
// The sine's amplitude through most of `samples`: the median over 100 ms windows. Where a stem
// joins the audio after a pause, or the server skipped time, the sine's phase jumps, and parts of
// one sum over the whole would cancel.
double steady_tone_amplitude(std::span<const float> samples, double frequency_hz,
                             std::uint32_t rate = kTestRate);

}  // namespace orvel::test
