// The product's Windows program as a real process: it starts, serves the page on loopback with its
// token, opens it in the browser, answers the page's commands as the Windows program and ends when
// the page quits it.
#include "src/lib/testing/windows_program.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/eventually.h"

namespace nyra {
namespace {

using Json = nlohmann::json;

TEST(WindowsProgram, ServesThePageOnLoopbackAndAnswersAsTheWindowsProgram) {
  // Its own devices: Windows Core Audio on the sound server this test runs on.
  testing::RecordedBrowser browser(NYRA_RECORD_OPENED_SCRIPT);
  ASSERT_TRUE(browser.ready());
  testing::WindowsProgram program(L"");
  ASSERT_TRUE(program.started());
  const std::string line = program.first_line();
  const auto address = testing::parse_page_address(line);
  ASSERT_TRUE(address) << "printed: " << line;
  // The page it prints is the page it shows, in the user's browser.
  EXPECT_TRUE(nyra::testing::eventually([&] { return !browser.opened().empty(); }));
  EXPECT_EQ(browser.opened(), std::vector<std::string>{line});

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
  // This program runs without a display (cmake/wine-run drops it), so it cannot make the icon's
  // window even where Wine's desktop has one, as on a machine without a desktop: there is no icon,
  // and the settings page says so.
  EXPECT_EQ(reply.value("/result/trayIcon"_json_pointer, Json()), false) << info->body;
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
