// VB-Audio's installer as the Windows build's tests play it on a simulated machine (the folder that
// NYRA_SIM_MACHINE names, see platform/system/sim/sim_machine.h). It does what the stand-in script
// of the Linux build does: records its arguments and working folder in installer-run, adds the
// driver's service and both cable endpoints when installer-installs is present, and exits with the
// code in installer-exit-code (0 when absent), here with all of a Windows exit code's 32 bits.
// Without a simulated machine it fails (exit 1).
//
// The build pads this program to the vendor installer's size; Windows loads a program with data
// after its last section as it loads a self-extracting archive.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <charconv>
#include <string>
#include <string_view>

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

bool write_file(const std::wstring& path, std::string_view bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
      written == bytes.size();
  return ::CloseHandle(file) != 0 && ok;
}

// The file's first bytes, or nothing when it cannot be opened.
std::string read_file(const std::wstring& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  char buffer[64];
  DWORD read = 0;
  if (!::ReadFile(file, buffer, sizeof buffer, &read, nullptr)) read = 0;
  ::CloseHandle(file);
  return std::string(buffer, read);
}

bool exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring machine_folder() {
  wchar_t buffer[MAX_PATH * 2];
  const DWORD size = ::GetEnvironmentVariableW(L"NYRA_SIM_MACHINE", buffer, MAX_PATH * 2);
  if (size == 0 || size >= MAX_PATH * 2) return {};
  const DWORD attributes = ::GetFileAttributesW(buffer);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  return std::wstring(buffer, size);
}

std::wstring working_folder() {
  const DWORD size = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring folder(size, L'\0');
  folder.resize(::GetCurrentDirectoryW(size, folder.data()));
  return folder;
}

}  // namespace

int main() {
  const std::wstring machine = machine_folder();
  if (machine.empty()) return 1;

  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (arguments == nullptr) return 1;
  std::string run = std::to_string(count - 1) + "\n";
  for (int i = 1; i < count; ++i) run += utf8(arguments[i]) + "\n";
  ::LocalFree(arguments);
  run += utf8(working_folder()) + "\n";
  if (!write_file(machine + L"\\installer-run", run)) return 1;

  if (exists(machine + L"\\installer-installs")) {
    ::CreateDirectoryW((machine + L"\\services").c_str(), nullptr);
    if (!write_file(machine + L"\\services\\VBAudioVACMME", "") ||
        !write_file(machine + L"\\cable-input", "1\n") ||
        !write_file(machine + L"\\cable-output", "1\n")) {
      return 1;
    }
  }

  const std::string text = read_file(machine + L"\\installer-exit-code");
  int code = 0;
  std::from_chars(text.data(), text.data() + text.size(), code);
  return code;
}
