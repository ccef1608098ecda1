// Start-up of the product's Windows program as real processes, one instance per user through the
// named mutex and event: a later start signals the running instance and ends with 0 without
// serving a page of its own; once the first has quit, or was killed, the next start is the first.
// The browser is the recording script, so no real browser opens.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/lib/testing/windows_program.h"
#include "testing/eventually.h"
#include "testing/scratch_folder.h"

namespace nyra {
namespace {

using Json = nlohmann::json;
using testing::WindowsProgram;

constexpr DWORD kEndLimitMs = 30000;

// The program on simulated devices (none needed here), its browser a record.
class WindowsStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.ready());
    std::ofstream(devices_) << R"({"endpoints": []})";
    arguments_ = L"--devices \"" + devices_.wstring() + L"\"";
  }

  // Waits until the browser has opened `count` pages; those it opened.
  std::vector<std::string> opened(std::size_t count) const {
    nyra::testing::eventually([&] { return browser_.opened().size() >= count; },
                              std::chrono::seconds(20));
    return browser_.opened();
  }

  nyra::testing::ScratchFolder scratch_;
  const std::filesystem::path devices_ = scratch_ / "devices.json";
  std::wstring arguments_;
  testing::RecordedBrowser browser_{NYRA_RECORD_OPENED_SCRIPT};
};

// The page's answer to `command`; null when the program did not answer.
Json call(const testing::PageAddress& address, std::string_view command) {
  httplib::Client client("127.0.0.1", address.port);
  client.set_read_timeout(30, 0);
  const auto reply = client.Post("/ipc", httplib::Headers{{"X-Nyra-Token", address.token}},
                                 Json{{"id", 1}, {"cmd", command}, {"args", Json::object()}}.dump(),
                                 "application/json");
  if (!reply || reply->status != 200) return Json();
  return Json::parse(reply->body, nullptr, false);
}

TEST_F(WindowsStartupTest, ALaterStartSignalsTheRunningInstanceAndEndsWithZero) {
  WindowsProgram first(arguments_);
  ASSERT_TRUE(first.started());
  const std::string line = first.first_line();
  const auto address = testing::parse_page_address(line);
  ASSERT_TRUE(address) << "printed: " << line;
  ASSERT_EQ(opened(1), std::vector<std::string>{line});

  // Each later start finds the first's lease, signals it and ends.
  for (int i = 0; i < 2; ++i) {
    WindowsProgram later(arguments_);
    ASSERT_TRUE(later.started());
    // The event carries no answer on Windows: it prints nothing and serves nothing.
    ASSERT_EQ(later.first_line(), "");
    EXPECT_EQ(later.exit_code(kEndLimitMs), 0u);
  }
  EXPECT_FALSE(first.exit_code(0).has_value());
  EXPECT_EQ(call(*address, "get_app_info").value("/result/platform"_json_pointer, Json()),
            "windows");

  call(*address, "quit_app");
  EXPECT_EQ(first.exit_code(kEndLimitMs), 0u);
}

TEST_F(WindowsStartupTest, AfterTheFirstQuitsOrIsKilledTheNextStartIsTheFirst) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "quit from the page");
    WindowsProgram first(arguments_);
    ASSERT_TRUE(first.started());
    const auto address = testing::parse_page_address(first.first_line());
    ASSERT_TRUE(address);
    if (killed) {
      // The system closes a killed process's handles, and with them the lease.
      first.kill();
    } else {
      call(*address, "quit_app");
      EXPECT_EQ(first.exit_code(kEndLimitMs), 0u);
    }

    WindowsProgram next(arguments_);
    ASSERT_TRUE(next.started());
    const std::string line = next.first_line();
    const auto next_address = testing::parse_page_address(line);
    ASSERT_TRUE(next_address) << "printed: " << line;
    EXPECT_EQ(call(*next_address, "get_app_info").value("/result/platform"_json_pointer, Json()),
              "windows");
    call(*next_address, "quit_app");
    EXPECT_EQ(next.exit_code(kEndLimitMs), 0u);
  }
}

}  // namespace
}  // namespace nyra
