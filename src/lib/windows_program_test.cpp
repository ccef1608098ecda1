// The product's Windows program as a real process: it starts, serves the page on loopback with its
// token, answers the page's commands as the Windows program and ends when the page quits it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/system/windows/testing/probe.h"
#include "platform/system/windows/windows_handle.h"

namespace nyra {
namespace {

using Json = nlohmann::json;

// nyra_nc.exe started with its standard output on a pipe; killed at the end if still running.
class Program {
 public:
  explicit Program(const std::wstring& arguments) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return;
    output_ = system::WindowsHandle(read);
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
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (process_.valid() && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_.get(), 1);
      ::WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  bool started() const { return process_.valid(); }

  // The first line it prints; empty when it ends without one.
  std::string first_line() {
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (::ReadFile(output_.get(), &c, 1, &got, nullptr) && got == 1 && c != '\n') {
      if (c != '\r') line += c;
    }
    return line;
  }

  // Its exit code once it has ended within `limit`.
  std::optional<DWORD> exit_code(DWORD limit_ms) const {
    if (::WaitForSingleObject(process_.get(), limit_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return std::nullopt;
    return code;
  }

 private:
  system::WindowsHandle output_;
  system::WindowsHandle process_;
};

// "http://127.0.0.1:<port>/#token=<token>" split into its port and token.
struct Address {
  int port = 0;
  std::string token;
};
std::optional<Address> parse_address(const std::string& text) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  const auto token_at = text.find("/#token=");
  if (!text.starts_with(kStart) || token_at == std::string::npos) return std::nullopt;
  Address address;
  address.port = std::stoi(text.substr(kStart.size(), token_at - kStart.size()));
  address.token = text.substr(token_at + 8);
  return address;
}

TEST(WindowsProgram, ServesThePageOnLoopbackAndAnswersAsTheWindowsProgram) {
  // Its own devices: Windows Core Audio on the sound server this test runs on.
  Program program(L"");
  ASSERT_TRUE(program.started());
  const std::string line = program.first_line();
  const auto address = parse_address(line);
  ASSERT_TRUE(address) << "printed: " << line;

  httplib::Client client("127.0.0.1", address->port);
  client.set_read_timeout(30, 0);
  const httplib::Headers headers{{"X-Nyra-Token", address->token}};
  const auto call = [&](std::string_view command) {
    return client.Post("/ipc", headers,
                       Json{{"id", 1}, {"cmd", command}, {"args", Json::object()}}.dump(),
                       "application/json");
  };
  const auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  const auto info = call("get_app_info");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200) << info->body;
  const Json reply = Json::parse(info->body);
  EXPECT_EQ(reply.value("/result/platform"_json_pointer, Json()), "windows") << info->body;
  // The devices are the sound server's, through Windows Core Audio: its microphone by the name the
  // server gives it, which no simulated device has.
  const auto devices = call("list_audio_devices");
  ASSERT_TRUE(devices);
  EXPECT_NE(devices->body.find("Demo Microphone"), std::string::npos) << devices->body;
  EXPECT_NE(devices->body.find("CABLE Input"), std::string::npos) << devices->body;
  // The update commands are there, answering with their own sentences: no update server answers
  // this machine, so both end at the check.
  for (const char* command : {"check_nc_update", "install_nc_update"}) {
    const auto update = call(command);
    ASSERT_TRUE(update) << command;
    const Json answer = Json::parse(update->body);
    EXPECT_EQ(answer.value("ok", true), false) << update->body;
    EXPECT_EQ(answer.value("error", ""), "Cannot check for updates. Try again later.")
        << update->body;
  }
  // Without the token nothing runs.
  const auto stranger =
      client.Post("/ipc", R"({"id":2,"cmd":"get_app_info","args":{}})", "application/json");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);

  // The page's Quit ends the process cleanly.
  call("quit_app");
  EXPECT_EQ(program.exit_code(30000), 0u);
}

}  // namespace
}  // namespace nyra
