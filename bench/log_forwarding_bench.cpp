// What the forwarding layer costs the thread that logs: building the record from an event, and
// handing it to the shipping queue (here full, so the record is dropped: the worst case when the
// web service does not answer).
#include <benchmark/benchmark.h>

#include "logs/remote_log_layer.h"

namespace {

using namespace orvel::logs;

Event sample_event() {
  return Event{Level::Info,
               "orvel_recorder_lib::audio::recording::control",
               "Recording started: 2026-12-13_10-00-00_ann",
               {{"device", "alsa_input.pci-0000_00_1f.3.analog-stereo"}, {"rate", 48000}, {"gain", 0.5}},
               std::source_location::current()};
}

void forwarded_record_build(benchmark::State& state) {
  const Event event = sample_event();
  for (auto _ : state) benchmark::DoNotOptimize(forwarded_record(event));
}
BENCHMARK(forwarded_record_build);

void forward_into_full_queue(benchmark::State& state) {
  ShipperOptions options;
  options.endpoint = "https://127.0.0.1:9/logging";
  options.queue_capacity = 0;  // every submit is refused: nothing leaves the process
  LogShipper shipper(options);
  const Event event = sample_event();
  for (auto _ : state) forward_log_event(event, shipper);
  state.counters["dropped"] = static_cast<double>(shipper.dropped());
}
BENCHMARK(forward_into_full_queue);

}  // namespace

BENCHMARK_MAIN();
