// What an audio thread pays per chunk: a ring push plus a waker send, with and without a
// capture/mix thread waiting in a Select on the waker.
#include "core/channel.h"
#include "core/spsc_ring.h"
#include "core/thread.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <variant>
#include <vector>

namespace {

using namespace orvel;
using namespace std::chrono_literals;

void ring_push_pop(benchmark::State& state) {
  auto [producer, consumer] = core::spsc_ring<std::vector<float>>(64);
  std::vector<float> chunk(960);
  for (auto _ : state) {
    (void)producer.push(std::move(chunk));
    chunk = std::move(*consumer.pop());
  }
}
BENCHMARK(ring_push_pop);

void waker_send_recv_same_thread(benchmark::State& state) {
  auto [tx, rx] = core::channel<std::monostate>();
  for (auto _ : state) {
    (void)tx.send({});
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(waker_send_recv_same_thread);

// The sender's cost while another thread drains the waker through a Select, as the mixer does.
void waker_send_with_waiting_select(benchmark::State& state) {
  auto [tx, rx] = core::channel<std::monostate>();
  auto [stop_tx, stop_rx] = core::channel<std::monostate>();
  auto mixer = core::spawn_thread([rx = std::move(rx), stop_rx = std::move(stop_rx)] {
    core::Select select;
    select.add(stop_rx);
    select.add(rx);
    for (;;) {
      auto ready = select.ready_timeout(100ms);
      if (ready == 0u) return;
      while (rx.try_recv()) {
      }
    }
  });
  for (auto _ : state) (void)tx.send({});
  (void)stop_tx.send({});
  (void)std::move(mixer).join();
}
BENCHMARK(waker_send_with_waiting_select);

}  // namespace

BENCHMARK_MAIN();
