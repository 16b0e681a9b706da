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
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// Starts the run on a thread of its own.
std::expected<core::JoinHandle<void>, std::string> spawn_post_processing(PostProcessingJob job);

// The post-processing threads of the application, so that the exit can let them finish: a quit
// must not leave a stopped recording half processed.
class PostProcessingRuns {
 public:
  void add(std::string stem, core::JoinHandle<void> thread);
  // The stems whose run has not ended yet.
  std::vector<std::string> running() const;
  // Waits for every run, those added meanwhile too.
  void join_all();

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, core::JoinHandle<void>>> runs_;
};

// The application's runs (made on first use).
PostProcessingRuns& post_processing_runs(shell::App& app);

}  // namespace orvel::recording
