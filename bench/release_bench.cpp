// Time per load of the embedded release (target: under 20 ms for the shipped release).
//   build/bench/bench_release
#include <benchmark/benchmark.h>

#include "release/package.h"

namespace {

using namespace plumtide;

void BM_LoadEmbedded(benchmark::State& state) {
  Expected<release::TrustedKeys> keys = release::TrustedReleaseKeys();
  if (!keys) {
    state.SkipWithError(keys.error().Text().c_str());
    return;
  }
  Expected<release::Package> first = release::LoadEmbedded(*keys);
  if (!first) {
    state.SkipWithError(first.error().Text().c_str());
    return;
  }
  size_t bytes = first->ManifestJSON().size();
  for (const auto& [path, module] : first->Modules()) bytes += module.size();
  for (auto _ : state) {
    Expected<release::Package> pkg = release::LoadEmbedded(*keys);
    benchmark::DoNotOptimize(pkg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["package_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LoadEmbedded)->Unit(benchmark::kMillisecond);

void BM_TrustedReleaseKeys(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(release::TrustedReleaseKeys());
}
BENCHMARK(BM_TrustedReleaseKeys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
