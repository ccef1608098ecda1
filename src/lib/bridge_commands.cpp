/*
 * Starts and stops the bridge as coroutines that take the same operations permit, so neither acts
 * on the bridge until it has been granted one. Only starting asks the driver gate and the resource
 * folder, and a failure of either returns before the bridge is touched.
 */
#include "src/lib/bridge_commands.h"

#include <utility>

namespace nyra {

Task<Result<BridgeStatus>> start_bridge(StartBridgeArgs args, BridgeManager& manager,
                                        AppOperations& operations, const StartBridgeSteps& steps) {
  // Asked before waiting, so a start that is already refused does not queue for the permit.
  if (auto gate = steps.driver_gate(); !gate) co_return std::unexpected(gate.error());
  Permit permit = co_await operations.acquire();
  // An installation may have run while this task waited.
  if (auto gate = steps.driver_gate(); !gate) co_return std::unexpected(gate.error());
  auto folder = steps.resource_folder();
  if (!folder) co_return std::unexpected(folder.error());

  BridgeOptions options;
  options.resource_folder = std::move(*folder);
  options.speech_control = args.speech_control;
  options.low_latency = args.low_latency;
  options.noise_mode = args.noise_mode;
  auto status = bridge_start(manager, args.input_device_id, std::move(options), args.auto_pause);
  // Released only once `status` holds the bridge's answer.
  permit.release();
  co_return status;
}

Task<Result<BridgeStatus>> stop_bridge(BridgeManager& manager, AppOperations& operations) {
  Permit permit = co_await operations.acquire();
  auto status = bridge_stop(manager);
  permit.release();
  co_return status;
}

}  // namespace nyra
