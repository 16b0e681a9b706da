// Turns a stopped recording's stem WAV into its final mono file on a thread of its own: balance
// and mix the two sides, normalise the loudness, write a WAV or an Ogg Opus file, mark the side
// file final and tell the interface ("recording-normalization-started", "send-logs",
// "recording-normalized", and a "send-error" notice when it fails). Every run ends with exactly
// one "recording-normalized".
#pragma once

#include "audio/recording/final_output.h"
#include "core/thread.h"

#include <expected>
#include <filesystem>
#include <string>

namespace orvel::shell {
class App;
}

namespace orvel::recording {

struct PostProcessingJob {
  shell::App* app = nullptr;  // emits the events, holds RecordingProcessingState; outlives the run
  std::filesystem::path recordings_folder;
  std::string stem;  // the recording's file name without its extension
  std::filesystem::path wav_path;  // recordings_folder / (stem + ".wav")
  OutputFormat output_format = OutputFormat::Opus;
};

// The body of the post-processing thread; every outcome is reported through events.
void post_process_recording(PostProcessingJob job);

// The failure path: removes partial outputs when asked, clears the side file, and reports the
// error twice: to the user as one "send-error" notice that says what is left of the recording,
// and to the page in "recording-normalized".
void fail_post_processing(const PostProcessingJob& job, std::string error, bool clean_up);

// Starts the run on a thread of its own. Nobody needs to join it; tests do.
std::expected<core::JoinHandle<void>, std::string> spawn_post_processing(PostProcessingJob job);

}  // namespace orvel::recording
