// The product's Windows program (nyra_nc.exe, beside the running test) as a process of a test:
// started with its standard output on a pipe, killed at the end if it is still running.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/system/windows/windows_handle.h"

namespace nyra::testing {

class WindowsProgram {
 public:
  // Starts nyra_nc.exe with the command line `arguments` (already quoted as needed).
  explicit WindowsProgram(const std::wstring& arguments);
  WindowsProgram(const WindowsProgram&) = delete;
  WindowsProgram& operator=(const WindowsProgram&) = delete;
  ~WindowsProgram();

  bool started() const { return process_.valid(); }
  // The first line it prints; empty when it ends without one.
  std::string first_line();
  // Its exit code once it has ended within `limit_ms`.
  std::optional<DWORD> exit_code(DWORD limit_ms) const;
  // Ends it at once, as a crash or the task manager would.
  void kill();

 private:
  system::WindowsHandle output_;
  system::WindowsHandle process_;
};

// "http://127.0.0.1:<port>/#token=<token>" split into its port and token.
struct ProgramAddress {
  int port = 0;
  std::string token;
};
std::optional<ProgramAddress> parse_program_address(const std::string& text);

}  // namespace nyra::testing
