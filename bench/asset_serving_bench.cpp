// The embedded asset table: a lookup (one keyed hash and one comparison) and whole answers,
// which decompress their file afresh on every request.
#include "shell/asset_server.h"
#include "shell/generated_context.h"

#include <benchmark/benchmark.h>

namespace {

using namespace orvel::shell;

// DoNotOptimize keeps the returned pointer alive so the lookup of a path in the table cannot be
// optimized away.
void BM_lookup_hit(benchmark::State& state) {
  const EmbeddedAssets& assets = embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(assets.find("/_app/version.json"));
}
BENCHMARK(BM_lookup_hit);

// The same lookup for a path expected to miss, so the miss's cost can be compared with the hit's.
void BM_lookup_miss(benchmark::State& state) {
  const EmbeddedAssets& assets = embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(assets.find("/recordings"));
}
BENCHMARK(BM_lookup_miss);

// The font must be in the table, since the pointer from find is dereferenced without a check; each
// iteration decompresses the whole file again.
void BM_decompress_font(benchmark::State& state) {
  const EmbeddedFile* file = embedded_assets().find("/fonts/Proxima-Nova.woff2");
  for (auto _ : state) benchmark::DoNotOptimize(decompress_asset(*file));
}
BENCHMARK(BM_decompress_font);

// The context is built once, outside the loop, so only serve_asset is timed; summing body sizes
// lets SetBytesProcessed report bytes per second.
void BM_serve(benchmark::State& state, const char* path) {
  const GeneratedContext context = build_generated_context(embedded_assets());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = serve_asset(embedded_assets(), path, context.content_security_policy);
    bytes += response->body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_serve, index_page_with_policy, "/");
BENCHMARK_CAPTURE(BM_serve, route_fallback, "/settings");
BENCHMARK_CAPTURE(BM_serve, build_stamp, "/_app/version.json");
BENCHMARK_CAPTURE(BM_serve, font, "/fonts/Proxima-Nova.woff2");

}  // namespace

BENCHMARK_MAIN();
