/*
 * Builds a recorder on a headless shell and reads back what it writes. The prepare and manage
 * functions create the window "main" and register the command handler and shared states. invoke
 * then sends page commands to that window. start_recording brackets when a start took effect. The
 * remaining functions read the recordings folder's names, side files and stem WAVs.
 */
#include "recorder_harness.h"

#include "app/dispatcher.h"
#include "audio/devices.h"
#include "audio/recording/recording_control.h"
#include "audio/recording/recordings_folder.h"
#include "audio/recording/wav_reader.h"
#include "support/click_track.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvel::test {

namespace {

void create_main_window(shell::HeadlessApp& app) {
  if (!app.create_window(shell::make_window_config("main"))) throw std::runtime_error("cannot create window main");
}

void manage_library(shell::App& app) {
  app.set_command_handler(app::invoke_handler);
  app.manage_new<recording::RecordingState>();
  app.manage_new<recording::RecordingProcessingState>();
}

}  // namespace

void prepare_library(shell::HeadlessApp& app) {
  create_main_window(app);
  manage_library(app);
}

// SettingsState must be managed before the device refresh, which dereferences it. A failed listing
// throws instead of leaving an empty device list.
void manage_recorder(shell::App& app) {
  manage_library(app);
  app.manage_new<settings::SettingsState>();
  if (auto listed = audio::refresh_audio_devices(*app.try_state<settings::SettingsState>()); !listed) {
    throw std::runtime_error("cannot list devices: " + listed.error().message);
  }
}

void prepare_recorder(shell::HeadlessApp& app) {
  create_main_window(app);
  manage_recorder(app);
}

shell::InvokeResult invoke(shell::HeadlessApp& app, std::string_view command, shell::Json args) {
  return app.call(command, std::move(args), "main", "", std::chrono::seconds(30));
}

// The click's span [at, at + kClickLength) overlaps the window [from, to): a click that ends
// exactly at `from`, or starts exactly at `to`, cannot be cut.
bool may_cut(const CommandEffect& effect, std::chrono::steady_clock::time_point at) {
  return at + kClickLength > effect.from && at < effect.to;
}

std::optional<CommandEffect> start_recording(shell::HeadlessApp& app) {
  using Clock = std::chrono::steady_clock;
  CommandEffect effect{Clock::now(), {}};
  const auto started = invoke(app, "start_recording");
  effect.to = Clock::now();
  const auto asked = Clock::now();
  const auto status = invoke(app, "status_recording");
  const auto told = Clock::now();
  if (!started || !started->is_null() || !status) {
    std::fprintf(stderr, "start_recording: %s\n", started ? started->dump().c_str() : started.error().dump().c_str());
    return std::nullopt;
  }
  // The elapsed time counts whole milliseconds from the start's arrival to the status's.
  const std::chrono::milliseconds elapsed((*status)["elapsedMs"].get<long long>());
  // The status was computed within [asked, told], and elapsedMs truncates, so the start arrived in
  // (asked - elapsed - 1 ms, told - elapsed]. Example: asked 1000 ms, told 1003 ms and elapsed 2
  // bound the arrival between 997 and 1001 ms, narrowing the call's own window.
  effect.from = std::max(effect.from, asked - elapsed - std::chrono::milliseconds(1));
  effect.to = std::min(effect.to, told - elapsed);
  return effect;
}

std::optional<recording::StatusChange> pause_or_resume(shell::HeadlessApp& app, const std::string& command) {
  const auto rec_state = app.try_state<recording::RecordingState>();
  if (!rec_state) return std::nullopt;
  // Any command other than "pause_recording" resumes.
  const auto change = command == "pause_recording" ? recording::pause_recording(app, *rec_state)
                                                   : recording::resume_recording(app, *rec_state);
  if (!change) {
    std::fprintf(stderr, "%s: %s\n", command.c_str(), change.error().to_json().dump().c_str());
    return std::nullopt;
  }
  return *change;
}

std::filesystem::path recordings_dir() {
  auto folder = recording::recordings_folder();
  if (!folder) throw std::runtime_error("no recordings folder");
  return *folder;
}

std::set<std::string> recording_files() {
  std::set<std::string> names;
  std::error_code ignored;
  // With the error_code overload, a missing folder yields an empty loop rather than a throw.
  for (const auto& entry : std::filesystem::directory_iterator(recordings_dir(), ignored)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::optional<recording::RecordingMetadata> read_side_file(const std::string& stem) {
  std::ifstream in(recording::recording_metadata_path(recordings_dir(), stem), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto metadata = recording::deserialize_recording_metadata(bytes);
  return metadata ? std::optional(*metadata) : std::nullopt;
}

StemAudio read_stem_audio(const std::string& stem) {
  StemAudio audio;
  auto reader = recording::WavReader::open(recordings_dir() / (stem + ".wav"));
  if (!reader) return audio;
  audio.rate = reader->sample_rate();
  // Interleaved samples: even indices go to channel 0, odd ones to channel 1, each scaled into
  // [-1, 1). The loop stops at the first error or at the data's end, so a partly written stem
  // gives what reads so far.
  for (std::size_t sample = 0;; ++sample) {
    auto read = reader->read_sample();
    if (!read || !*read) break;
    audio.channels[sample % 2].push_back(**read / 32768.0f);
  }
  return audio;
}

double stem_seconds(const std::string& stem) {
  const StemAudio audio = read_stem_audio(stem);
  // Frames are counted on channel 0: 96000 samples at 48000 Hz give 1.0 s. A stem that cannot be
  // opened has rate 0 and gives 0.
  return audio.rate ? static_cast<double>(audio.channels[0].size()) / audio.rate : 0.0;
}

}  // namespace orvel::test
