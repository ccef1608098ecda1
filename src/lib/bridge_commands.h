// `start_bridge` and `stop_bridge`: the Start and Stop buttons. Each runs as one task; both wait
// for the `AppOperations` permit (yielding, without a time-out) and call the manager on the task's
// own thread, which its blocking calls hold. The permit is given back on every path, before the
// answer.
#pragma once

#include <filesystem>
#include <functional>

#include "base/core/error.h"
#include "src/bridge/bridge_manager.h"
#include "src/lib/command_args.h"
#include "src/runtime/runtime.h"

namespace nyra {

// What starting needs besides the manager and the lock.
struct StartBridgeSteps {
  // The driver-setup gate, asked before the wait and again once the permit is held.
  std::function<Result<>()> driver_gate;
  // The resource folder from the shell's path resolver.
  std::function<Result<std::filesystem::path>()> resource_folder;
};

// The status of the started bridge, or the gate's, the resolver's or the manager's sentence.
// Thread: a runtime task.
Task<Result<BridgeStatus>> start_bridge(StartBridgeArgs args, BridgeManager& manager,
                                        AppOperations& operations, const StartBridgeSteps& steps);

// The status of the stopped bridge (also when none ran), or the manager's sentence.
// Thread: a runtime task.
Task<Result<BridgeStatus>> stop_bridge(BridgeManager& manager, AppOperations& operations);

}  // namespace nyra
