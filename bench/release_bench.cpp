// Time per load of the embedded release (target: under 20 ms for the shipped release), and of
// a signed package of the size a full bot release reaches (6 MiB of modules), loaded the same way.
//   build/bench/bench_release
#include <benchmark/benchmark.h>

#include "release/fixture.h"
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

void BM_LoadFullSizePackage(benchmark::State& state) {
  release::testing::Fixture f;
  f.modules["index.js"] = std::string(2 << 20, 'j');
  f.modules["image.wasm"] = std::string("\0asm\x01\0\0\0", 8) + std::string(4 << 20, 'w');
  release::testing::FillFiles(f.manifest, f.modules);
  f.Encode();
  base::MemoryFileTree tree = f.Tree();
  for (auto _ : state) {
    Expected<release::Package> pkg = release::LoadFrom(tree, release::testing::TestTrustedKeys());
    if (!pkg) {
      state.SkipWithError(pkg.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(pkg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (6 << 20));
}
BENCHMARK(BM_LoadFullSizePackage)->Unit(benchmark::kMillisecond);

void BM_TrustedReleaseKeys(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(release::TrustedReleaseKeys());
}
BENCHMARK(BM_TrustedReleaseKeys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
