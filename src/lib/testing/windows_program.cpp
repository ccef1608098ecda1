/*
 * Runs a program as a child process for tests and reads back the addresses it opened. The
 * constructor puts the child's standard output on a pipe; a test reads the first line, splits it
 * into port and token, and later waits for the exit code. The recorder has to exist before the
 * program opens its page, since its constructor sets the registry key and removes the old record.
 */
#include "src/lib/testing/windows_program.h"

#include <filesystem>
#include <fstream>

#include "platform/system/windows/testing/probe.h"

namespace nyra::testing {

WindowsProgram::WindowsProgram(const std::wstring& arguments) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return;
  output_ = system::WindowsHandle(read);
  // Closes this process's write end when the constructor returns, after the child has inherited
  // its own. Left open, it would keep first_line waiting on a child that ended without a newline.
  const system::WindowsHandle child_end(write);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  const std::filesystem::path program = system::testing::program_folder() / "nyra_nc.exe";
  std::wstring line = L"\"" + program.wstring() + L"\" " + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  if (::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process)) {
    ::CloseHandle(process.hThread);
    process_ = system::WindowsHandle(process.hProcess);
  }
}

WindowsProgram::~WindowsProgram() { kill(); }

void WindowsProgram::kill() {
  // A zero wait that times out means the process still runs; one that has already ended is left
  // alone, so kill can be called again.
  if (process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), INFINITE);
  }
}

std::string WindowsProgram::first_line() {
  std::string line;
  char c = 0;
  DWORD got = 0;
  // One byte at a time, so that output after the newline stays in the pipe.
  while (::ReadFile(output_.get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
    if (c != '\r') line += c;
  }
  return line;
}

std::optional<DWORD> WindowsProgram::exit_code(DWORD limit_ms) const {
  if (::WaitForSingleObject(process_.get(), limit_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
  return code;
}

std::optional<PageAddress> parse_page_address(const std::string& text) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  const auto token_at = text.find("/#token=");
  if (!text.starts_with(kStart) || token_at == std::string::npos) return std::nullopt;
  PageAddress address;
  // The prefix is 17 characters long: with port 8080 the marker is found at 21, so the port is
  // characters 17 to 20 and the token starts at 29.
  address.port = std::stoi(text.substr(kStart.size(), token_at - kStart.size()));
  address.token = text.substr(token_at + 8);
  return address;
}

namespace {

std::filesystem::path windows_folder() {
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetWindowsDirectoryW(folder, MAX_PATH);
  return std::filesystem::path(std::wstring(folder, length));
}

}  // namespace

RecordedBrowser::RecordedBrowser(const std::string& script)
    : record_(windows_folder() / "temp" / "nyra-opened.txt") {
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
  const std::wstring value(script.begin(), script.end());
  // The size is in bytes and counts the terminating null: 10 characters give (10 + 1) * 2 = 22.
  ready_ =
      ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", L"Browsers", REG_SZ,
                        value.c_str(),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

RecordedBrowser::~RecordedBrowser() {
  std::error_code ignored;
  std::filesystem::remove(record_, ignored);
}

std::vector<std::string> RecordedBrowser::opened() const {
  std::vector<std::string> lines;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace nyra::testing
