// Start-up costs: building the application context, serving the page from the embedded assets, and
// what a second start does before it ends (claiming the lease and activating the first instance).
// The program's own figure from exec to a loaded page is measured by `startup_exec.sh`.
#include <benchmark/benchmark.h>

#include <variant>

#include "platform/system/linux/testing/instance_folder.h"
#include "src/context/context.h"
#include "src/context/testing/stand_in_assets.h"
#include "testing/scratch_folder.h"

namespace nyra {
namespace {

void BM_GeneratedContext(benchmark::State& state) {
  for (auto _ : state) {
    AppContext context = generated_context(EmbeddedAssets(testing::stand_in_asset_table()));
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_GeneratedContext)->Unit(benchmark::kMicrosecond);

void BM_AssetLookup(benchmark::State& state) {
  const EmbeddedAssets assets(testing::stand_in_asset_table());
  for (auto _ : state) {
    benchmark::DoNotOptimize(assets.find("/assets/index-qlti-7UC.css"));
  }
}
BENCHMARK(BM_AssetLookup);

void BM_ServePage(benchmark::State& state) {
  const auto provider = asset_provider(EmbeddedAssets(testing::stand_in_asset_table()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(shell::find_asset(*provider, "/"));
  }
}
BENCHMARK(BM_ServePage)->Unit(benchmark::kMicrosecond);

// A second start's own work: the lease is held, so it connects to the first instance's socket.
void BM_SecondStartActivation(benchmark::State& state) {
  nyra::testing::ScratchFolder runtime;
  auto first = system::testing::single_instance_in(runtime.path())->claim("bench-nyra-nc");
  if (!first || !std::holds_alternative<system::FirstInstance>(*first)) {
    state.SkipWithError("no first instance");
    return;
  }
  auto& holder = std::get<system::FirstInstance>(*first);
  const auto objects = system::testing::single_instance_in(runtime.path());
  for (auto _ : state) {
    auto second = objects->claim("bench-nyra-nc");
    benchmark::DoNotOptimize(second);
    state.PauseTiming();
    (void)holder.channel->wait(std::chrono::milliseconds(0));  // drain, as the listener would
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SecondStartActivation)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace nyra

BENCHMARK_MAIN();
