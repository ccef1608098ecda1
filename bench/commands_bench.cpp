// The command layer's hot paths: `get_bridge_status`, which the page polls every 350 ms (dispatch,
// status snapshot, its JSON and the reply; target at most 50 µs), and reading `start_bridge`'s
// arguments. The status is taken from a running bridge on the simulated audio system.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <thread>

#include "platform/audio/sim/sim_audio.h"
#include "platform/shell/testing/in_memory_shell.h"
#include "src/bridge/bridge_manager.h"
#include "src/bridge/testing/copy_worker.h"
#include "src/driver_installer/records.h"
#include "src/lib/command_args.h"
#include "src/lib/dispatcher.h"
#include "src/lib/tray.h"

namespace {

using namespace nyra;

// Everything up to the loop is setup and stays out of the timing. The bridge is started directly
// through the manager and keeps running while the shell answers calls, so each status is a
// snapshot of live state.
void BM_GetBridgeStatusDispatchAndReply(benchmark::State& state) {
  auto audio = *audio::sim::SimAudioSystem::create(audio::sim::default_sim_config(),
                                                   audio::sim::make_real_clock(1.0));
  BridgeEnvironment environment;
  environment.system = audio;
  environment.spawn_worker = copy_worker(std::make_shared<CopyWorkerScript>());
  // Shared ownership lets the benchmark and the shell hold the same manager: the one started here
  // is the one handed to the builder below.
  auto manager = std::shared_ptr<BridgeManager>(bridge_manager_new(std::move(environment)));
  BridgeOptions options;
  options.noise_mode = NoiseMode::kPassthrough;
  // After SkipWithError the function has to return before the timing loop; the library then
  // reports this benchmark as failed, with the message.
  if (!bridge_start(*manager, audio::sim::kDefaultMicrophoneId, options, false)) {
    state.SkipWithError("the bridge did not start");
    return;
  }

  shell::Context context;
  context.windows.push_back(shell::WindowDefinition{});
  shell::Builder builder;
  builder.manage(std::make_shared<AppOperations>())
      .manage(manager)
      .manage(std::make_shared<driver_installer::DriverInstaller>())
      .manage(std::make_shared<TaskbarPreference>());
  CommandParts parts;
  parts.runtime = std::shared_ptr<Runtime>(std::move(*Runtime::create()));
  // Managed objects and the handler go in before build, which takes the builder by move.
  builder.invoke_handler(make_invoke_handler(std::move(parts)));
  shell::testing::InMemoryShell shell;
  if (!shell.build(std::move(builder), std::move(context))) {
    state.SkipWithError("cannot build the shell");
    return;
  }
  shell.start();

  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each pass makes one complete call by command name and turns the reply into text. Because
    // dump() is inside the loop, its cost is part of the measured time.
    auto outcome = shell.call("get_bridge_status");
    bytes = outcome->value().dump().size();
    benchmark::DoNotOptimize(bytes);
  }
  // Size of the last reply only; it puts the time in proportion to the amount of JSON produced.
  state.counters["status_bytes"] = static_cast<double>(bytes);
  bridge_stop(*manager);
}
BENCHMARK(BM_GetBridgeStatusDispatchAndReply)->Unit(benchmark::kMicrosecond);

void BM_ReadStartBridgeArgs(benchmark::State& state) {
  // Built once outside the loop, so only reading is timed. The values mix strings, booleans and a
  // null.
  const nlohmann::json args = {{"inputDeviceId", "{0.0.1.00000000}.{6b1e8a3c-1f0d-4c55-9a3e-1c2b}"},
                               {"virtualMicrophoneBackend", "vbCable"},
                               {"noiseMode", "strongest"},
                               {"autoPause", true},
                               {"speechControl", nullptr},
                               {"lowLatency", false}};
  for (auto _ : state) {
    auto read = read_start_bridge_args(args);
    // Keeps the compiler from discarding the otherwise unused result and the work behind it.
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadStartBridgeArgs)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Written out in place of BENCHMARK_MAIN() so that the core count is printed ahead of the
  // results.
  std::printf("cores available: %u\n", std::thread::hardware_concurrency());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
