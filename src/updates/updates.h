// The update commands: `check_nc_update` asks whether a newer version exists; `install_nc_update`
// downloads it with progress events, has it verified and installed, and ends or restarts the
// program. Both run as one task each on the runtime; the network work runs on its blocking pool.
//
// The updater's own error texts never reach the page: every failure becomes one of the sentences
// below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/error.h"
#include "platform/updater/updater.h"
#include "src/bridge/bridge_shared.h"
#include "src/runtime/runtime.h"

namespace nyra::updates {

inline constexpr std::string_view kProgressEvent = "nc-update-progress";

inline constexpr std::string_view kNotConfigured = "Updates are not configured.";
inline constexpr std::string_view kCannotCheck = "Cannot check for updates. Try again later.";
inline constexpr std::string_view kDriverBusy =
    "Finish driver installation before updating Nyra NC.";
inline constexpr std::string_view kStopBridge =
    "Stop microphone processing before installing an update.";
inline constexpr std::string_view kNoUpdate = "There is no update to install.";
inline constexpr std::string_view kNotInstalled =
    "The update could not be verified or installed. Your current version has been kept.";

// The answer of `check_nc_update` when an update exists.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  bool operator==(const UpdateInfo&) const = default;
};
// Compact, keys in record order: {"version":"0.2.0","notes":null}.
std::string to_json(const UpdateInfo& info);
// The answer of `check_nc_update`: "null" or the record.
std::string to_json(const std::optional<UpdateInfo>& info);

// The payload of "nc-update-progress": bytes received so far and the announced length.
struct UpdateProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool operator==(const UpdateProgress&) const = default;
};
// [65536,1048576] or [65536,null].
std::string to_json(const UpdateProgress& progress);

// `a + b`, or the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// What the commands use of the running application (app_update_host.h is the shell's).
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // The updater built from the configuration's "updater" section. Thread: any.
  virtual Result<std::unique_ptr<updater::Updater>> updater() = 0;
  // The driver installer's busy flag, one atomic load. Thread: any.
  virtual bool driver_installer_busy() = 0;
  virtual BridgeStatus bridge_status() = 0;
  // Sends "nc-update-progress" to every listener; a failure to send is ignored. Thread: any.
  virtual void send_progress(const UpdateProgress& progress) = 0;
  // Lets a new instance of the program start while this one ends. Thread: any.
  virtual void release_instance_lease() = 0;
  // Ends the process with status 0 through the shell's exit (exit handlers run), holding `permit`
  // until then. Thread: any.
  virtual void end_process(Permit permit) = 0;
  // Ends the process as `end_process` does and starts the program again. Thread: any.
  virtual void restart(Permit permit) = 0;
};

// JSON null when there is no update, else an `UpdateInfo`; or one sentence. Takes no lock.
Task<Result<std::optional<UpdateInfo>>> check_nc_update(Runtime& runtime, UpdateHost& host);

// Never answers with a value: success ends the process (an empty success means "send no answer").
// Every failure answers one sentence after giving the permit back.
Task<Result<>> install_nc_update(Runtime& runtime, UpdateHost& host, AppOperations& operations);

}  // namespace nyra::updates
