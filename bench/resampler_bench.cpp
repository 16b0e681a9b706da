// The mixer's per-block signal processing: one resampled block of a mono stream and the spectrum
// of one mixed block. "realtime" is seconds of audio handled per second of one core.
#include "audio/recording/resampler.h"
#include "audio/recording/spectrum.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using orvel::recording::SpectrumAnalyzer;
using orvel::recording::StreamResampler;

// Returns n samples of a 997 Hz sine at amplitude 0.5 sampled at `rate`; at 48000, sample i is
// 0.5·sin(2π·997·i/48000).
std::vector<float> tone(std::size_t n, double rate) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(i) / rate));
  }
  return x;
}

// range(0) is the input rate and range(1) the output rate, so 44100 to 48000 gives a ratio of
// about 1.088; each iteration passes the first needed_input_frames() frames of the 4096-frame
// tone, so that count must stay at or below 4096.
void resample_block(benchmark::State& state) {
  const auto from = static_cast<double>(state.range(0));
  const auto to = static_cast<double>(state.range(1));
  auto resampler = StreamResampler::create(to / from);
  const std::vector<float> input = tone(4096, from);
  std::vector<float> output(StreamResampler::kBlockFrames);
  for (auto _ : state) {
    const std::size_t needed = resampler->needed_input_frames();
    auto result = resampler->process(std::span(input).first(needed), output);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(output.data());
  }
  // Each iteration yields kBlockFrames frames at the output rate, that is kBlockFrames/to seconds
  // of audio; kIsRate divides the total by elapsed time.
  state.counters["realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * StreamResampler::kBlockFrames / to, benchmark::Counter::kIsRate);
}
BENCHMARK(resample_block)->Args({44100, 48000})->Args({48000, 48000})->Args({48000, 44100})->Args({16000, 48000});

// Analyzes one block of range(0) samples at 48 kHz: 1024 samples, or 480, which is 10 ms at that
// rate.
void spectrum_block(benchmark::State& state) {
  SpectrumAnalyzer analyzer(48000);
  const std::vector<float> block = tone(static_cast<std::size_t>(state.range(0)), 48000.0);
  for (auto _ : state) {
    auto bands = analyzer.analyze(block);
    benchmark::DoNotOptimize(bands);
  }
}
BENCHMARK(spectrum_block)->Arg(1024)->Arg(480)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
