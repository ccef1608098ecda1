// A stand-in installer for the Windows updater's tests: writes its working folder and its
// arguments, one a line in UTF-8, to the file that NYRA_TEST_INSTALLER_RECORD names (whole once it
// exists) and ends.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 1;
  wchar_t record[MAX_PATH] = {};
  if (::GetEnvironmentVariableW(L"NYRA_TEST_INSTALLER_RECORD", record, MAX_PATH) == 0) return 2;
  wchar_t folder[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, folder);
  std::string text = utf8(folder) + "\n";
  for (int i = 1; i < argc; ++i) text += utf8(argv[i]) + "\n";
  const std::wstring partial = std::wstring(record) + L".tmp";
  const HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  if (!ok || !::MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
