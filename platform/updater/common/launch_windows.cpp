// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <memory>

#include "platform/system/windows/windows_text.h"
#include "platform/updater/common/launch.h"

namespace nyra::updater {
namespace fs = std::filesystem;

// Joins the arguments with spaces and quotes those that need it: say "hi" becomes "say \"hi\"". An
// empty argument is written as "" because it would otherwise vanish.
std::wstring windows_command_line(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += L' ';
    const std::wstring wide = system::wide_from_utf8(argument);
    if (!wide.empty() && wide.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
      line += wide;
      continue;
    }
    // Backslashes are literal except before a quote, where they come in pairs.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : wide) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // A run of n backslashes before a quote becomes 2n + 1, the last one escaping the quote, so
      // one becomes three. Before other characters the run keeps its length.
      line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
  }
  return line;
}

Result<> start_detached(const fs::path& program, const std::vector<std::string>& arguments,
                        const fs::path& working_folder) {
  const std::wstring file = program.wstring();
  const std::wstring parameters = windows_command_line(arguments);
  const std::wstring folder = working_folder.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC makes the call finish the launch before it returns, which matters if this process
  // exits soon after; FLAG_NO_UI makes a failure come back as an error instead of a dialog.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    return fail("cannot start the installer: " + system::windows_error_text(::GetLastError()));
  }
  return {};
}

Result<fs::path> this_program() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return fail("cannot find this program: " + system::windows_error_text(::GetLastError()));
    }
    // A full buffer means the path was cut, so the size doubles, 260 to 520 to 1040, until the
    // result is shorter than the buffer.
    if (length < path.size()) {
      path.resize(length);
      return fs::path(path);
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> this_program_arguments() {
  int count = 0;
  // The list and its strings are one allocation, freed by a single LocalFree; on failure the list
  // is null and the result stays empty.
  std::unique_ptr<LPWSTR, decltype(&::LocalFree)> list(
      ::CommandLineToArgvW(::GetCommandLineW(), &count), &::LocalFree);
  std::vector<std::string> arguments;
  // The first is the program's own name.
  for (int i = 1; list && i < count; ++i)
    arguments.push_back(system::utf8_from_wide(list.get()[i]));
  return arguments;
}

std::uint64_t this_process_id() { return ::GetCurrentProcessId(); }

}  // namespace nyra::updater
