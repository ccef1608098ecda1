/*
 * Locates files beside the running executable, whatever the current directory is, and runs
 * programs to their end. Each step that fails while starting or waiting yields an empty result
 * instead of an exit code.
 */
#include "platform/system/windows/testing/probe.h"

#include <windows.h>

#include "platform/system/windows/windows_handle.h"
#include "platform/system/windows/windows_text.h"

namespace nyra::system::testing {

std::filesystem::path program_folder() {
  // Large enough for the longest path Windows supports; the resize below cuts it to the length
  // returned.
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  return std::filesystem::path(buffer).parent_path();
}

std::filesystem::path system_probe_path() { return program_folder() / "nyra_system_probe.exe"; }

std::optional<std::uint32_t> run_and_wait(const std::filesystem::path& program,
                                          const std::string& arguments) {
  // The quotes keep a program path with spaces as one argument. CreateProcessW may modify this
  // buffer, so it must be writable.
  std::wstring line = L"\"" + program.wstring() + L"\" " + wide_from_utf8(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return std::nullopt;
  }
  // Both handles are owned here, so every return below closes them.
  const WindowsHandle thread(process.hThread);
  const WindowsHandle handle(process.hProcess);
  if (::WaitForSingleObject(handle.get(), INFINITE) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(handle.get(), &code)) return std::nullopt;
  return code;
}

}  // namespace nyra::system::testing
