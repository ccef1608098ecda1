// Elevated starts on Windows: ShellExecuteExW with the verb "runas", no arguments, the working
// folder given, then an unbounded wait for the process and its exit code. ERROR_CANCELLED (1223)
// from the start is the user's No at the elevation prompt.
#pragma once

#include <memory>

#include "platform/system/elevated_run.h"

namespace nyra::system {

std::unique_ptr<ElevatedLauncher> make_windows_elevated_launcher();

}  // namespace nyra::system
