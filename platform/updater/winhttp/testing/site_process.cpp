/*
 * Launches a Python script as a process of the build machine through Wine and steers it from a
 * test program. The constructor converts the paths, starts the script, waits for the files it
 * leaves in the shared folder, loads the port, keys, signatures and sizes from one of them, and
 * connects a control socket last. That socket then carries the orders of answer(), and closing it
 * in the destructor is the site's signal to end. A failed step leaves a text in problem_ and the
 * socket invalid, so ready() stays false.
 */
#include "platform/updater/winhttp/testing/site_process.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/eventually.h"

namespace nyra::updater::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Gives an empty string for a file that cannot be opened, the same as for an empty one.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Wine's own conversions between its Windows paths and the build machine's.
std::string unix_path(const fs::path& path) {
  using ToUnix = char*(CDECL*)(const wchar_t*);
  // The function is looked up at run time because only Wine's kernel32 exports it. On Windows the
  // lookup gives null and the result is an empty string, which the constructor reports as a failed
  // conversion.
  const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return {};
  char* converted = to_unix(path.wstring().c_str());
  if (converted == nullptr) return {};
  // Wine allocates the result on the process heap, so it is copied first and then freed with
  // HeapFree, not with free or delete.
  std::string out(converted);
  ::HeapFree(::GetProcessHeap(), 0, converted);
  return out;
}

std::wstring dos_path(const std::string& path) {
  using ToDos = wchar_t*(CDECL*)(const char*);
  const auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (to_dos == nullptr) return {};
  wchar_t* converted = to_dos(path.c_str());
  if (converted == nullptr) return {};
  std::wstring out(converted);
  ::HeapFree(::GetProcessHeap(), 0, converted);
  return out;
}

std::wstring quoted(const std::string& text) { return L"\"" + fs::path(text).wstring() + L"\""; }

std::string base64(const std::string& bytes) {
  if (bytes.empty()) return {};
  // The first call, without a buffer, gives the size with the terminating null, and the second
  // sets it to the characters written without it. Three bytes give 5, then 4, so the last resize
  // drops the null. NOCRLF matters because a line break inside the text would end the control
  // command early.
  DWORD size = 0;
  const auto flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  ::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, nullptr, &size);
  std::string out(size, '\0');
  ::CryptBinaryToStringA(data, static_cast<DWORD>(bytes.size()), flags, out.data(), &size);
  out.resize(size);
  return out;
}

SOCKET connect_loopback(int port) {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(static_cast<u_short>(port));
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Winsock for the test program's lifetime; the system ends it with the process.
void start_winsock() {
  // A function-local static is initialised once, even with several threads, so the constructor and
  // closed_port() can both call this in either order.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace

SiteProcess::SiteProcess(const fs::path& folder, const fs::path& installer, std::uint64_t cap)
    : folder_(folder) {
  start_winsock();
  const std::wstring python = dos_path(NYRA_HOST_PYTHON);
  const std::string unix_folder = unix_path(folder);
  const std::string unix_installer = unix_path(installer);
  if (python.empty() || unix_folder.empty() || unix_installer.empty()) {
    problem_ = "the paths cannot be converted: is this Wine?";
    return;
  }
  // CreateProcessW may write into its command line, so the text is kept in a mutable string and
  // passed with data().
  std::wstring line = L"\"" + python + L"\" " + quoted(NYRA_UPDATE_SITE_SCRIPT) + L" " +
                      quoted(unix_folder) + L" " + quoted(unix_installer) + L" " +
                      std::to_wstring(cap);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // Wine runs a program of the build machine detached: there is no handle to wait on, so the site
  // reports through its folder and ends when its control connection closes.
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
    problem_ = "the update site cannot start";
    return;
  }
  // Either handle may be null here, and neither is needed later.
  if (process.hThread) ::CloseHandle(process.hThread);
  if (process.hProcess) ::CloseHandle(process.hProcess);
  // Set only after a successful launch, so that the destructor does not wait 60 seconds for a
  // process that never ran.
  started_ = true;
  const auto description = folder / "site.json";
  // Waiting for "ended" as well lets a script that stops early be reported at once instead of
  // after the whole minute.
  if (!nyra::testing::eventually(
          [&] { return fs::exists(description) || fs::exists(folder / "ended"); }, 60s)) {
    problem_ = "the update site did not come up";
    return;
  }
  // "failed" counts even when site.json exists. When the script ended with neither file, the text
  // after the colon is empty.
  if (fs::exists(folder / "failed") || !fs::exists(description)) {
    problem_ = "the update site failed: " + read_text(folder / "failed");
    return;
  }
  // Malformed JSON or a missing field throws out of the constructor instead of setting problem_.
  const auto site = nlohmann::json::parse(read_text(description));
  port_ = site.at("port").get<int>();
  pubkey_ = site.at("pubkey").get<std::string>();
  signatures_ = site.at("signatures").get<std::map<std::string, std::string>>();
  sizes_ = site.at("sizes").get<std::map<std::string, std::uint64_t>>();
  // Connected last, so a valid socket also means that the fields above are filled.
  control_ = connect_loopback(site.at("control_port").get<int>());
  if (control_ == INVALID_SOCKET) problem_ = "the update site's control port does not answer";
}

SiteProcess::~SiteProcess() {
  // The order matters: the site ends only once this connection closes, so waiting first would use
  // up the full 60 seconds.
  if (control_ != INVALID_SOCKET) ::closesocket(control_);
  if (started_) nyra::testing::eventually([&] { return fs::exists(folder_ / "ended"); }, 60s);
}

std::string SiteProcess::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Sends one line and waits for the reply: status 200 with body "abc" goes out as "answer 200
// YWJj", and an empty body leaves the last field empty. A partial send counts as failure.
bool SiteProcess::answer(int status, const std::string& body) {
  const std::string line = "answer " + std::to_string(status) + " " + base64(body) + "\n";
  if (::send(control_, line.data(), static_cast<int>(line.size()), 0) !=
      static_cast<int>(line.size())) {
    return false;
  }
  // Reads byte by byte up to the three of "ok\n", so nothing after the reply is consumed. A closed
  // connection or an error ends the loop early, and the comparison then fails.
  std::string reply;
  char c = 0;
  while (reply.size() < 3 && ::recv(control_, &c, 1, 0) == 1) reply += c;
  return reply == "ok\n";
}

// Binds to port 0, which makes the system choose a free port, reads the choice back with
// getsockname and closes the socket without ever listening on it.
int closed_port() {
  start_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  ::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::closesocket(s);
  return ::ntohs(address.sin_port);
}

}  // namespace nyra::updater::testing
