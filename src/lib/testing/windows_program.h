// The Windows program (nyra_nc.exe beside the running test) as a process, for the process tests
// under Wine: started with its standard output on a pipe, its address read, ended at the end.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/windows/windows_handle.h"

namespace nyra::testing {

class WindowsProgram {
 public:
  // Starts nyra_nc.exe with the command line `arguments`; it inherits this process's environment.
  explicit WindowsProgram(const std::wstring& arguments);
  WindowsProgram(const WindowsProgram&) = delete;
  WindowsProgram& operator=(const WindowsProgram&) = delete;
  // Ends the process if it still runs.
  ~WindowsProgram();

  bool started() const { return process_.valid(); }
  DWORD process_id() const { return ::GetProcessId(process_.get()); }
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
struct PageAddress {
  int port = 0;
  std::string token;
};
std::optional<PageAddress> parse_page_address(const std::string& text);

// The browser the program opens its page in, as a record. Under Wine, ShellExecute hands web
// addresses to winebrowser, which starts the host program that the Wine key
// HKCU\Software\Wine\WineBrowser "Browsers" names: here `script` (a host path), which appends each
// address to windows\temp\nyra-opened.txt in the prefix. So no real browser opens. The record is
// the prefix's, so the tests that use it run one at a time (as their programs must: one instance
// per user). Windows ignores the key.
class RecordedBrowser {
 public:
  // Sets the key and empties the record.
  explicit RecordedBrowser(const std::string& script);
  ~RecordedBrowser();
  RecordedBrowser(const RecordedBrowser&) = delete;
  RecordedBrowser& operator=(const RecordedBrowser&) = delete;
  // Whether the key was set.
  bool ready() const { return ready_; }
  // The addresses opened so far, in order.
  std::vector<std::string> opened() const;

 private:
  std::filesystem::path record_;
  bool ready_ = false;
};

}  // namespace nyra::testing
