// Elevated starts on Linux. With a helper, the command line is
//   <helper> /usr/bin/env --chdir=<working folder> <program>
// and the helper's exit codes 126 (the user dismissed the prompt) and 127 (not authorised, or the
// helper failed) mean declined and not started, as pkexec reports them. Without a helper the
// program starts directly in the working folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/system/elevated_run.h"

namespace nyra::system {

// pkexec from the search path, or none.
std::optional<std::filesystem::path> find_pkexec();

std::unique_ptr<ElevatedLauncher> make_linux_elevated_launcher(
    std::optional<std::filesystem::path> helper);

}  // namespace nyra::system
