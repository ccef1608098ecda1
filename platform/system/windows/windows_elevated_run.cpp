/*
 * Starts a program through the elevation prompt, waits for it and sorts the outcome into four
 * kinds. A start that fails is either declined or not started; once the start has succeeded,
 * whatever hides the exit code counts as lost, so a caller can tell that the program may have run.
 */
#include "platform/system/windows/windows_elevated_run.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "platform/system/windows/windows_handle.h"

namespace nyra::system {
namespace {

class WindowsElevatedLauncher final : public ElevatedLauncher {
 public:
  ElevatedRun run_elevated(const std::filesystem::path& program,
                           const std::filesystem::path& working_folder) const override {
    // info keeps bare pointers into these two strings, so they must live until the start returns.
    const std::wstring file = program.wstring();
    const std::wstring folder = working_folder.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without SEE_MASK_NOCLOSEPROCESS no process handle comes back to wait on; that handle is then
    // ours to close.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) {
      if (::GetLastError() == ERROR_CANCELLED) return {ElevatedRun::Kind::kDeclined, 0};
      return {ElevatedRun::Kind::kNotStarted, 0};
    }
    const WindowsHandle process(info.hProcess);
    // The shell can report success without giving a process.
    if (!process.valid()) return {ElevatedRun::Kind::kLost, 0};
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
      return {ElevatedRun::Kind::kLost, 0};
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return {ElevatedRun::Kind::kLost, 0};
    return {ElevatedRun::Kind::kExited, code};
  }
};

}  // namespace

std::unique_ptr<ElevatedLauncher> make_windows_elevated_launcher() {
  return std::make_unique<WindowsElevatedLauncher>();
}

}  // namespace nyra::system
