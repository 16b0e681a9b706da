// Post-processing of a finished recording, from the two-channel stem WAV to the final Opus or WAV
// file, as the stop of a recording runs it. Reports how many seconds of recording one second of
// processing handles ("x_realtime") and the process's peak resident memory.
//
// The stem comes from ORVEL_BENCH_STEM (bench/post_processing_bench.sh makes a speech stem and
// times ffmpeg doing the same work in the same run); without it, a two-minute synthetic stem.
#include "audio/recording/post_processing.h"
#include "audio/recording/recording_metadata.h"
#include "audio/recording/recording_state.h"
#include "audio/recording/wav_reader.h"
#include "audio/recording/wav_writer.h"
#include "shell/headless_app.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>

namespace {

using namespace orvel;
namespace fs = std::filesystem;

fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("orvel-post-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Two voices of harmonics with a syllable rhythm and pauses, one per side.
fs::path synthetic_stem() {
  const fs::path path = work_dir() / "synthetic.wav";
  if (fs::exists(path)) return path;
  constexpr std::uint32_t kRate = 48000;
  auto writer = recording::WavWriter::create(path, {2, kRate});
  if (!writer) throw std::runtime_error(writer.error());
  for (std::uint32_t i = 0; i < kRate * 120; ++i) {
    const double t = static_cast<double>(i) / kRate;
    auto voice = [&](double f0, double rhythm, double phase) {
      const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * rhythm * t + phase));
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * f0 * h * t) / h;
      return 0.2 * envelope * envelope * v;
    };
    (void)writer->write_sample(static_cast<std::int16_t>(32767 * voice(120, 3.1, 0)));
    (void)writer->write_sample(static_cast<std::int16_t>(32767 * voice(210, 2.3, 1.7)));
  }
  if (auto done = writer->finalize(); !done) throw std::runtime_error(done.error());
  return path;
}

fs::path stem_source() {
  const char* given = std::getenv("ORVEL_BENCH_STEM");
  return given && *given ? fs::path(given) : synthetic_stem();
}

double stem_seconds(const fs::path& stem) {
  auto reader = recording::WavReader::open(stem);
  if (!reader) throw std::runtime_error(reader.error());
  return static_cast<double>(reader->total_samples()) / reader->channels() / reader->sample_rate();
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_post_process(benchmark::State& state, recording::OutputFormat format) {
  const fs::path stem = stem_source();
  const double seconds = stem_seconds(stem);
  const fs::path folder = work_dir() / "run";
  shell::HeadlessApp app;
  app.manage_new<recording::RecordingProcessingState>();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(stem, folder / "bench.wav");
    (void)recording::write_recording_metadata(folder, "bench", {1, "offline", 0, true});
    app.clear_events();
    state.ResumeTiming();

    recording::post_process_recording({&app, folder, "bench", folder / "bench.wav", format});

    state.PauseTiming();
    const auto outcome = app.events_named("recording-normalized");
    if (outcome.size() != 1 || !outcome[0].payload.value("success", false))
      state.SkipWithError(outcome.empty() ? "no outcome" : outcome[0].payload.dump().c_str());
    state.ResumeTiming();
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  state.counters["recording_s"] = seconds;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

BENCHMARK_CAPTURE(BM_post_process, opus, recording::OutputFormat::Opus)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_post_process, wav, recording::OutputFormat::Wav)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(work_dir());
  return 0;
}
