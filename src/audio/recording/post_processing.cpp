/*
 * Finishes a stopped recording on its own thread. It reads the WAV's channel count, turns a
 * two-channel stem into a balanced mono intermediate (or measures a one-channel WAV as it is), and
 * derives one normalisation gain from the measured loudness and true peak. It then writes a
 * normalised WAV that replaces the source, or an Opus file moved to its final path, after which
 * the source WAV is deleted. The first failing step hands its error to fail_post_processing.
 * PostProcessingRuns holds the spawned threads under a mutex so the exit can join them, and it
 * reaps finished threads whenever a run is added.
 */
#include "audio/recording/post_processing.h"

#include "audio/recording/capture_stream.h"
#include "audio/recording/loudness.h"
#include "audio/recording/opus_encoder.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/stem_balance.h"
#include "audio/recording/wav_reader.h"
#include "logs/log.h"
#include "shell/app.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>
#include <vector>

namespace orvel::recording {
namespace fs = std::filesystem;
namespace logs = orvel::logs;

namespace {

constexpr std::string_view kLogTarget = "orvel_recorder_lib::audio::recording::post_processing";

// The result of emit_all is dropped, so a failed emit never changes how the run ends.
void emit(const PostProcessingJob& job, std::string_view event, const nlohmann::json& payload) {
  (void)job.app->emit_all(event, payload);  // nobody to tell when the interface is gone
}

// The interface relays these lines to its log intake, which knows "warn" but not "warning".
enum class LineLevel { Info, Warn };

void send_log_line(const PostProcessingJob& job, LineLevel level, const std::string& message) {
  emit(job, "send-logs", {{"message", message}, {"level", level == LineLevel::Info ? "info" : "warn"}});
}

std::string wav_name(const PostProcessingJob& job) { return job.stem + ".wav"; }

// For example, 1 gives "one-channel" and 6 gives "6-channel". The failure notice uses it to
// describe the WAV that is kept.
std::string channel_count_words(std::uint16_t channels) {
  if (channels == 1) return "one-channel";
  if (channels == 2) return "two-channel";
  return fmt::format("{}-channel", channels);
}

// Error texts mostly end without a full stop, some (the WAV swap's) with one.
std::string as_sentence(std::string text) {
  // "Disk full" becomes "Disk full." while "Swap failed." stays as it is, so the notice's next
  // sentence follows a single full stop.
  if (!text.ends_with('.')) text += '.';
  return text;
}

// The step's error, or nothing when the run may go on.
using Step = std::expected<void, std::string>;

}  // namespace

// clean_up is false only when nothing has been written yet. The balanced intermediate is removed
// for both formats because a two-channel run may have written it. Cleanup problems are appended to
// `error` before the metadata and the reports see it.
void fail_post_processing(const PostProcessingJob& job, std::string error, bool clean_up) {
  if (clean_up) {
    std::vector<std::string> problems;
    if (auto removed = remove_partial_wav(balanced_intermediate_path(job.recordings_folder, job.stem)); !removed)
      problems.push_back(removed.error());
    const fs::path temp = processing_temp_path(job.recordings_folder, job.stem, job.output_format);
    if (job.output_format == OutputFormat::Wav) {
      if (auto removed = remove_partial_wav(temp); !removed) problems.push_back(removed.error());
    } else {
      std::error_code ec;
      // A missing temp file is not a problem here. Using the error_code overloads keeps the
      // filesystem calls from throwing, so a failed removal is only collected as text.
      if (fs::exists(fs::status(temp, ec)) && !ec && !fs::remove(temp, ec) && ec)
        problems.push_back(fmt::format("Failed to remove partial Opus file '{}': {}", temp.string(), ec.message()));
    }
    // For example, "X" becomes "X. Also failed to remove partial Opus output: a; b".
    if (!problems.empty()) {
      error += fmt::format(". Also failed to remove partial {} output: {}",
                           job.output_format == OutputFormat::Wav ? "WAV" : "Opus", fmt::join(problems, "; "));
    }
  }
  if (auto cleared = clear_temporary_metadata(*job.app, job.recordings_folder, job.stem); !cleared)
    error += ". Also failed to clear temporary metadata: " + cleared.error();
  // What the user is left with: the recording as it was recorded, when its WAV is still there.
  const auto kept = WavReader::open(job.wav_path);
  if (kept) {
    const std::string what = fmt::format("{} WAV", channel_count_words(kept->channels()));
    logs::error(kLogTarget, "Post-processing failed for '{}': {}; the recording stays as recorded, a {}: {}", job.stem,
                error, what, job.wav_path.string());
    emit_recording_error(*job.app, fmt::format("Recording '{}' could not be processed: {} The recording is kept as "
                                               "recorded ({}).",
                                               wav_name(job), as_sentence(error), what));
  } else {
    logs::error(kLogTarget, "Post-processing failed for '{}': {}; the recording's WAV cannot be read: {}", job.stem,
                error, kept.error());
    emit_recording_error(*job.app,
                         fmt::format("Recording '{}' could not be processed: {}", wav_name(job), as_sentence(error)));
  }
  // This is the failure path's single "recording-normalized" event. It names the recorded WAV, not
  // the intended output.
  emit(job, "recording-normalized", {{"error", error}, {"filename", wav_name(job)}, {"success", false}});
}

void post_process_recording(PostProcessingJob job) {
  emit(job, "recording-normalization-started", {{"filename", wav_name(job)}});

  std::uint16_t channels = 0;
  {
    // The reader lives only in this block, so it is released before run() reads the file or
    // replaces it.
    auto reader = WavReader::open(job.wav_path);
    // This failure happens before any output exists, so there is nothing to clean up.
    if (!reader) return fail_post_processing(job, "Failed to open WAV for post-processing: " + reader.error(), false);
    channels = reader->channels();
  }

  // Starts as the recorded WAV and is switched to the balanced intermediate only for two channels.
  // After success, that difference decides whether an intermediate must be deleted.
  fs::path mono_source = job.wav_path;
  auto run = [&]() -> Step {
    std::expected<MonoLoudness, std::string> measured;
    if (channels == 2) {
      // The two sides are measured separately. render_balanced_mono writes the rebalanced mix and
      // returns its loudness, so the mix needs no second measurement pass.
      auto loudness = analyze_stem_loudness(job.wav_path);
      if (!loudness) return std::unexpected(loudness.error());
      const RebalanceGains gains = rebalance_gains(loudness->input, loudness->output);
      send_log_line(job, LineLevel::Info,
                    fmt::format("Applying end-of-recording stem rebalance for '{}' at {} Hz (input gain {:.3f}, "
                                "output gain {:.3f})",
                                job.stem, loudness->sample_rate, gains.input, gains.output));
      const fs::path balanced = balanced_intermediate_path(job.recordings_folder, job.stem);
      measured = render_balanced_mono(job.wav_path, balanced, gains);
      mono_source = balanced;
    } else if (channels == 1) {
      measured = measure_mono_loudness(mono_source);
    } else {
      return std::unexpected(fmt::format("Unsupported temporary WAV channel count for '{}': {}", job.stem, channels));
    }
    if (!measured) return std::unexpected(measured.error());
    const float gain = normalization_gain(measured->integrated_lufs, measured->true_peak_dbtp);
    const fs::path temp = processing_temp_path(job.recordings_folder, job.stem, job.output_format);

    if (job.output_format == OutputFormat::Wav) {
      // The normalised WAV is written to temp first and then swapped over the recording. A swap
      // that succeeds can still return warning text, which is logged at Warn.
      if (auto written = write_normalized_wav(mono_source, temp, gain); !written) return written;
      auto replaced = replace_wav_with_normalized(temp, job.wav_path);
      if (!replaced) return std::unexpected(replaced.error());
      if (*replaced) send_log_line(job, LineLevel::Warn, **replaced);
    } else {
      // The source WAV is deleted only after the rename succeeds. A failed delete only warns,
      // because the final Opus file already exists.
      if (auto encoded = encode_opus_file(mono_source, temp, gain); !encoded) return encoded;
      std::error_code ec;
      fs::rename(temp, final_output_path(job.recordings_folder, job.stem, job.output_format, job.wav_path), ec);
      if (ec) return std::unexpected("Failed to move Opus file into place: " + ec.message());
      if (fs::remove(job.wav_path, ec); ec)
        send_log_line(job, LineLevel::Warn,
                      fmt::format("Opus file created but failed to remove source WAV '{}': {}", job.wav_path.string(),
                                  ec.message()));
    }
    return {};
  };
  if (auto done = run(); !done) return fail_post_processing(job, done.error(), true);

  // Reached only after success. A leftover intermediate is reported but does not fail the run.
  if (mono_source != job.wav_path) {
    if (auto removed = remove_partial_wav(mono_source); !removed)
      send_log_line(job, LineLevel::Warn,
                    fmt::format("Final recording saved but failed to remove intermediate mono WAV '{}': {}",
                                mono_source.string(), removed.error()));
  }
  send_log_line(job, LineLevel::Info,
                job.output_format == OutputFormat::Wav
                    ? "Recording normalized and saved as WAV for file: " + job.stem
                    : "Recording normalized and encoded to Opus for file: " + job.stem);
  // Here a metadata failure only warns, whereas the failure path appends it to the error.
  if (auto cleared = clear_temporary_metadata(*job.app, job.recordings_folder, job.stem); !cleared)
    send_log_line(job, LineLevel::Warn,
                  fmt::format("Failed to clear temporary metadata for recording '{}': {}", job.stem, cleared.error()));
  const std::string final_name = job.stem + (job.output_format == OutputFormat::Wav ? ".wav" : ".opus");
  emit(job, "recording-normalized", {{"filename", final_name}, {"success", true}});
}

std::expected<core::JoinHandle<void>, std::string> spawn_post_processing(PostProcessingJob job) {
  return core::spawn_thread_with(core::ThreadOptions{},
                                 [job = std::move(job)]() mutable { post_process_recording(std::move(job)); });
}

void PostProcessingRuns::add(std::string stem, core::JoinHandle<void> thread) {
  // Finished threads are unlinked under the lock but joined after it is released. add therefore
  // never holds the mutex while joining.
  std::vector<core::JoinHandle<void>> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (it->second.is_finished()) {
        ended.push_back(std::move(it->second));
        it = runs_.erase(it);
      } else {
        ++it;
      }
    }
    runs_.emplace_back(std::move(stem), std::move(thread));
  }
  for (auto& run : ended) (void)std::move(run).join();  // a panic was reported by the thread itself
}

std::vector<std::string> PostProcessingRuns::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> stems;
  for (const auto& [stem, thread] : runs_)
    if (!thread.is_finished()) stems.push_back(stem);
  return stems;
}

void PostProcessingRuns::join_all() {
  // The list is swapped out and joined outside the lock, and the loop repeats until a swap comes
  // back empty. That way, runs added during a join are waited for too.
  for (;;) {
    std::vector<std::pair<std::string, core::JoinHandle<void>>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(runs_);
    }
    if (taken.empty()) return;
    for (auto& [stem, thread] : taken) (void)std::move(thread).join();
  }
}

PostProcessingRuns& post_processing_runs(shell::App& app) { return app.managed_or_new<PostProcessingRuns>(); }

}  // namespace orvel::recording
