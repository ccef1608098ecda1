/*
 * Writes outcomes, phases and the status record as JSON text, with both to_json functions taking
 * their spellings from to_string so that each is kept in one place.
 */
#include "src/driver_installer/records.h"

namespace nyra::driver_installer {

std::string_view to_string(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::kAlreadyReady:
      return "alreadyReady";
    case InstallOutcome::kAlreadyInstalled:
      return "alreadyInstalled";
    case InstallOutcome::kCancelled:
      return "cancelled";
    case InstallOutcome::kNotInstalled:
      return "notInstalled";
    case InstallOutcome::kClosed:
      return "closed";
    case InstallOutcome::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumeration. The switch has no default, which lets
  // compilers warn when a new enumerator lacks a case.
  return "failed";
}

std::string_view to_string(DriverSetupPhase phase) {
  switch (phase) {
    case DriverSetupPhase::kNone:
      return "none";
    case DriverSetupPhase::kRestartRequired:
      return "restartRequired";
    case DriverSetupPhase::kNeedsCheck:
      return "needsCheck";
  }
  return "none";
}

std::string to_json(InstallOutcome outcome) {
  // Nothing is escaped; that holds as long as the spellings contain no quote, backslash or control
  // character.
  return "\"" + std::string(to_string(outcome)) + "\"";
}

std::string to_json(const DriverInstallStatus& status) {
  std::string out = "{\"busy\":";
  out += status.busy ? "true" : "false";
  out += ",\"packaged\":";
  out += status.packaged ? "true" : "false";
  out += ",\"phase\":\"";
  out += to_string(status.phase);
  out += "\"}";
  return out;
}

}  // namespace nyra::driver_installer
