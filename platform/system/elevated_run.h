// Starting a program with administrator rights and waiting for it to end.
//
// Windows: ShellExecuteExW with the "runas" verb, no arguments, the given working folder, then an
// unbounded wait and the exit code. Linux: the program is started through an elevation helper
// (pkexec when present; it resets the environment and the working folder, so the helper's command
// line sets the working folder again), or directly when there is none.
#pragma once

#include <cstdint>
#include <filesystem>

namespace nyra::system {

struct ElevatedRun {
  enum class Kind : std::uint8_t {
    kExited,      // the program ran and ended with `exit_code`
    kDeclined,    // the user declined the elevation prompt; nothing was started
    kNotStarted,  // the program could not be started
    kLost,        // started, but no process to wait for, the wait failed or no exit code
  };
  Kind kind = Kind::kLost;
  std::uint32_t exit_code = 0;

  bool operator==(const ElevatedRun&) const = default;
};

class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;
  // Starts `program` elevated without arguments in `working_folder` and waits, without a time
  // limit, for it to end. Thread: the caller's; blocks for the program's whole run.
  virtual ElevatedRun run_elevated(const std::filesystem::path& program,
                                   const std::filesystem::path& working_folder) const = 0;
};

}  // namespace nyra::system
