// The driver installer's costs: the status the page polls every second on the main thread (target
// at most 1 ms), reading the pinned manifest, and checking and staging the whole package.
#include <benchmark/benchmark.h>

#include <thread>

#include "src/driver_installer/driver_commands.h"
#include "src/driver_installer/manifest.h"
#include "src/driver_installer/pending_install.h"
#include "src/driver_installer/staging.h"
#include "src/driver_installer/testing/driver_rig.h"

namespace nyra::driver_installer {
namespace {

void BM_DriverInstallStatus(benchmark::State& state) {
  testing::DriverRig rig;
  // The dearest case: a pending-install file to read and the boot identifier to compare with.
  if (!save_pending_install(rig.pending, "00000000-1111-2222-3333-444444444444")) {
    state.SkipWithError("cannot save the pending-install file");
    return;
  }
  DriverInstaller installer;
  for (auto _ : state) {
    auto status = driver_install_status(rig.host, installer);
    benchmark::DoNotOptimize(status);
  }
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_DriverInstallStatus)->Unit(benchmark::kMicrosecond);

void BM_ParsePinnedManifest(benchmark::State& state) {
  for (auto _ : state) {
    Package package = parse_pinned_manifest();
    benchmark::DoNotOptimize(package);
  }
}
BENCHMARK(BM_ParsePinnedManifest)->Unit(benchmark::kMicrosecond);

// Every file of the pack read, hashed, compared and written into a fresh private folder.
void BM_VerifyAndStagePackage(benchmark::State& state) {
  testing::DriverRig rig;
  const Package package = parse_pinned_manifest();
  std::uint64_t bytes = package.size;
  for (const PackageFile& entry : package.files) bytes += entry.size;
  for (auto _ : state) {
    auto staging = rig.files->create_private_folder(rig.temp, kStagingPrefix);
    if (!staging) {
      state.SkipWithError("no staging folder");
      return;
    }
    auto staged = prepare_installer_files(*rig.files, rig.package, *staging, package);
    if (!staged) state.SkipWithError(staged.error().message.c_str());
    state.PauseTiming();
    rig.files->remove_folder(*staging);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_VerifyAndStagePackage)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nyra::driver_installer

BENCHMARK_MAIN();
