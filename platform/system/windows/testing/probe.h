// The probe program of the Windows system tests (system_probe.cpp), found beside the running test
// program, and a plain way to run it and collect its exit code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace nyra::system::testing {

// The folder of the running program.
std::filesystem::path program_folder();

// nyra_system_probe.exe beside the running program.
std::filesystem::path system_probe_path();

// Runs `program` with the command line `arguments` (already quoted as needed) and waits for it;
// its exit code, or nothing when it could not be started or waited for.
std::optional<std::uint32_t> run_and_wait(const std::filesystem::path& program,
                                          const std::string& arguments);

}  // namespace nyra::system::testing
