// Starting the installer, and this program again, with nothing waiting for either; and what a new
// start of this program needs to know about the running one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/core/error.h"

namespace nyra::updater {

// Starts `program` with `arguments` in `working_folder`. Nothing waits for it.
// Linux: in its own session, standard streams on /dev/null and no other descriptor inherited.
// Windows: through the system shell (ShellExecuteExW), so an installer of any registered kind runs.
Result<> start_detached(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments,
                        const std::filesystem::path& working_folder);

// The running program's file.
Result<std::filesystem::path> this_program();
// The arguments the running program was started with, without its own name.
std::vector<std::string> this_program_arguments();
std::uint64_t this_process_id();

#ifdef _WIN32
// `arguments` as one command line that the system's standard parsing splits back into them.
std::wstring windows_command_line(const std::vector<std::string>& arguments);
#endif

}  // namespace nyra::updater
