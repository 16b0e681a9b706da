// A recorder as the page sees it: the headless shell with the window "main", the command
// dispatcher and the shared states, the device list read from the test PulseAudio. Used by the
// tests and by the probe process that is killed mid-recording.
#pragma once

#include "audio/recording/recording_metadata.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/recording_status.h"
#include "settings/settings_state.h"
#include "shell/app.h"
#include "shell/headless_app.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvel::test {

// The window "main", the dispatcher and the two busy states: enough for the library commands,
// no devices needed.
void prepare_library(shell::HeadlessApp& app);

// The states are managed here rather than by the setup step: its device notifier would re-apply
// the selection whenever another test adds a device to the shared daemon.
void prepare_recorder(shell::HeadlessApp& app);
// The same on a shell that makes the window "main" itself (the GTK one): the dispatcher, the
// states and the device list.
void manage_recorder(shell::App& app);

// One command through the page bridge; recording commands may wait for devices and threads.
shell::InvokeResult invoke(shell::HeadlessApp& app, std::string_view command, shell::Json args = shell::Json::object());

// When a command took effect: no earlier than `from`, no later than `to`.
struct CommandEffect {
  std::chrono::steady_clock::time_point from, to;
};
// Whether a click that reached its device at `at` may be cut by a command that took effect then.
bool may_cut(const CommandEffect& effect, std::chrono::steady_clock::time_point at);
// Starts a recording and tells the instant its stem's first frame stands for (the start's
// arrival) to the millisecond, from the elapsed time the status reports just after; none when
// the start failed (told on standard error).
std::optional<CommandEffect> start_recording(shell::HeadlessApp& app);
// Pauses or resumes the recording (`command`: "pause_recording" or "resume_recording") as the
// command does, and tells exactly when it took effect, which the command's answer (null) does not;
// none when it failed (told on standard error).
std::optional<recording::StatusChange> pause_or_resume(shell::HeadlessApp& app, const std::string& command);

std::filesystem::path recordings_dir();
// The names of the files in the recordings folder (none when it does not exist).
std::set<std::string> recording_files();
// The side file of `stem` in the recordings folder; nothing when it is missing or unreadable.
std::optional<recording::RecordingMetadata> read_side_file(const std::string& stem);

// A stem WAV as written so far: its rate and its two channels (0: microphones, 1: outputs).
struct StemAudio {
  std::uint32_t rate = 0;
  std::vector<float> channels[2];
};
StemAudio read_stem_audio(const std::string& stem);
// How much running time the stem written so far holds, in seconds: its frames up to there are final.
double stem_seconds(const std::string& stem);

}  // namespace orvel::test
