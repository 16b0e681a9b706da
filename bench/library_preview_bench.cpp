// A recording's preview, as preview_recording runs it (access check, decode of the first 30
// seconds, WAV and base64), for Opus recordings of one and of sixty minutes made by the
// program's own encoder. The cost must not grow with the length; "x_real_time" is how many
// seconds of audio one second of work previews.
#include "audio/recording/recording_state.h"
#include "audio/recording/ogg_opus_writer.h"
#include "audio/recording/opus_encoder.h"
#include "audio/recording/wav_writer.h"
#include "library/ogg_packet_reader.h"
#include "library/recording_access.h"
#include "library/recording_preview.h"
#include "shell/headless_app.h"

#include <benchmark/benchmark.h>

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

template <class T>
T must(std::expected<T, std::string> value) {
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}
void must(std::expected<void, std::string> done) {
  if (!done) throw std::runtime_error(done.error());
}

fs::path recordings() {
  static const fs::path dir = [] {
    static const auto data = fs::temp_directory_path() / ("orvel-preview-bench-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(data, ignored);
    });
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    auto folder = must(library::library_folder());
    fs::create_directories(folder);
    return folder;
  }();
  return dir;
}

// A minute of a voice-like signal (harmonics with a syllable rhythm) through the recording
// engine's Opus encoder; the hour repeats its packets sixty times.
void make_recordings() {
  const auto minute = recordings() / "minute.opus";
  if (fs::exists(minute)) return;
  const auto source = recordings() / "source.wav";
  {
    auto writer = must(recording::WavWriter::create(source, {1, 48000}));
    for (int i = 0; i < 48000 * 60; ++i) {
      const double t = i / 48000.0;
      const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 3.1 * t));
      double v = 0;
      for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
      must(writer.write_sample(static_cast<std::int16_t>(6000 * envelope * v)));
    }
    must(writer.finalize());
  }
  must(recording::encode_opus_file(source, minute, 1.0f));

  auto reader = must(library::OggPacketReader::open(minute));
  std::vector<std::vector<std::uint8_t>> packets;
  while (auto packet = must(reader.next())) packets.push_back(std::move(packet->data));
  auto writer = must(recording::OggOpusWriter::create(recordings() / "hour.opus", recording::random_stream_serial()));
  must(writer.write_header_packet(packets.at(0)));
  must(writer.write_header_packet(packets.at(1)));
  std::int64_t granule = 0;
  for (int round = 0; round < 60; ++round) {
    for (std::size_t k = 2; k < packets.size(); ++k) {
      granule += 960;
      must(writer.write_audio_packet(packets[k], granule, round == 59 && k + 1 == packets.size()));
    }
  }
  must(writer.finish());
}

void BM_OpusPreview(benchmark::State& state) {
  make_recordings();
  const std::string name = state.range(0) == 1 ? "minute.opus" : "hour.opus";
  shell::HeadlessApp app;
  app.manage_new<recording::RecordingState>();
  app.manage_new<recording::RecordingProcessingState>();
  for (auto _ : state) {
    auto answer = must(library::preview_recording(app, name));
    benchmark::DoNotOptimize(answer);
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(recordings() / name)) / 1e6;
  state.counters["x_real_time"] =
      benchmark::Counter(library::kPreviewSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpusPreview)->Arg(1)->Arg(60)->ArgName("minutes")->Unit(benchmark::kMillisecond)->UseRealTime();

// The decoding job alone, on the calling thread: its cost on one core.
void BM_OpusDecode(benchmark::State& state) {
  make_recordings();
  const auto path = recordings() / (state.range(0) == 1 ? "minute.opus" : "hour.opus");
  for (auto _ : state) {
    auto wav = must(library::decode_preview_clip(path));
    benchmark::DoNotOptimize(wav);
  }
  state.counters["x_real_time"] =
      benchmark::Counter(library::kPreviewSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpusDecode)->Arg(1)->Arg(60)->ArgName("minutes")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
