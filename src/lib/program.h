// What the programs' entries share: their command line and the environment variable that names the
// simulated devices.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/core/error.h"

namespace nyra {

// The environment variable that names a device description when no --devices is given.
inline constexpr const char* kDevicesVariable = "NYRA_DEVICES";

struct ProgramArgs {
  std::optional<std::filesystem::path> devices;  // none: the built-in default devices
};

// Reads "--devices FILE"; without it, $NYRA_DEVICES when set and not empty (`devices_variable` is
// its value or null). Anything else is refused with a sentence that names it.
Result<ProgramArgs> parse_program_args(int argc, const char* const* argv,
                                       const char* devices_variable);

}  // namespace nyra
