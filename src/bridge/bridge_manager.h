// The application's one handle on the audio bridge: starts the bridge thread and waits for its
// start-up report, stops it, and answers status snapshots.
//
// Every accepted start gets a record of its own once an earlier start was abandoned after its
// time-out, so a late thread can only write into the record of its own start. A bridge thread that
// ended by a programming fault is reported by whoever joins it: the flags are cleared and the
// crash is recorded as the last error.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/bridge/bridge_audio_thread.h"
#include "src/bridge/bridge_shared.h"
#include "base/core/error.h"
#include "base/core/mutex.h"
#include "base/core/named_thread.h"

namespace nyra {

class BridgeManager {
 public:
  static constexpr std::chrono::seconds kStartWait{20};

  explicit BridgeManager(BridgeEnvironment environment);
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;
  // Stops and joins a running bridge thread (unless the manager lock is poisoned).
  ~BridgeManager();

  // Blocks up to 20 s for the thread's report. Thread: any; real-time safe: no.
  Result<BridgeStatus> start(std::string_view input_device_id, BridgeOptions options,
                             bool auto_pause);
  // Blocks until the bridge thread has ended.
  Result<BridgeStatus> stop();
  // Never fails and never waits for a start in progress.
  BridgeStatus status();

  // "Аудиоустройства не завершили запуск за {} секунд" for a wait of `wait`, in whole seconds
  // rounded up.
  static std::string start_timeout_text(std::chrono::milliseconds wait);

  // Tests only: a shorter start-up wait.
  void set_start_wait_for_tests(std::chrono::milliseconds wait) { start_wait_ = wait; }

 private:
  struct Handle {
    std::shared_ptr<std::atomic<bool>> stop;
    NamedThread thread;
    std::shared_ptr<BridgeShared> shared;  // the record of the start that made it
  };

  std::shared_ptr<BridgeShared> current() const { return shared_.load(); }

  std::shared_ptr<const BridgeEnvironment> environment_;
  std::atomic<std::shared_ptr<BridgeShared>> shared_;
  // "Audio bridge lock": the handle slot. Start and stop reach it through `door_`, which start
  // holds for its whole wait; status only tries the door, so it never waits for a start.
  std::mutex door_;
  Mutex<std::optional<Handle>> slot_;
  bool start_abandoned_ = false;  // under the door
  std::chrono::milliseconds start_wait_{kStartWait};
};

// The operations under the names the commands use.
inline std::unique_ptr<BridgeManager> bridge_manager_new(BridgeEnvironment environment) {
  return std::make_unique<BridgeManager>(std::move(environment));
}
inline Result<BridgeStatus> bridge_start(BridgeManager& manager, std::string_view input_device_id,
                                         BridgeOptions options, bool auto_pause) {
  return manager.start(input_device_id, std::move(options), auto_pause);
}
inline Result<BridgeStatus> bridge_stop(BridgeManager& manager) { return manager.stop(); }
inline BridgeStatus bridge_status(BridgeManager& manager) { return manager.status(); }
inline void bridge_manager_shutdown(std::unique_ptr<BridgeManager> manager) { manager.reset(); }

}  // namespace nyra
