// The library listing of a Recordings folder, as get_recordings runs it: enumerate, query each
// file, read and parse each side file, sort. The folder comes from ORVEL_BENCH_LIBRARY
// (bench/library_listing_bench.sh makes 5,000 recordings and times a Python script doing the same
// work in the same run).
#include "audio/recording/recording_state.h"
#include "library/library_listing.h"
#include "shell/headless_app.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

namespace {

using namespace orvel;

void BM_ListRecordings(benchmark::State& state) {
  const char* folder = std::getenv("ORVEL_BENCH_LIBRARY");
  if (!folder) {
    state.SkipWithError("set ORVEL_BENCH_LIBRARY (bench/library_listing_bench.sh)");
    return;
  }
  shell::HeadlessApp app;
  app.manage_new<recording::RecordingState>();
  app.manage_new<recording::RecordingProcessingState>();
  std::size_t listed = 0;
  for (auto _ : state) {
    auto entries = library::list_recordings(app, folder);
    if (!entries) throw std::runtime_error(entries.error());
    listed = entries->size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListRecordings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
