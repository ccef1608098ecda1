// The product's Windows program as a real process on a desktop: its icon in the notification area
// answers as the user's clicks would, through the messages the notification area sends it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/shell/windows/notify_icon.h"
#include "src/lib/testing/windows_program.h"
#include "testing/eventually.h"
#include "testing/scratch_folder.h"

namespace nyra {
namespace {

using Json = nlohmann::json;
using nyra::testing::eventually;

// The first visible window of `window_class` that process `process` owns.
HWND window_of(DWORD process, const wchar_t* window_class) {
  HWND found = nullptr;
  while ((found = ::FindWindowExW(nullptr, found, window_class, nullptr)) != nullptr) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(found, &owner);
    if (owner == process) return found;
  }
  return nullptr;
}

HWND visible_menu_of(DWORD process) {
  HWND found = nullptr;
  while ((found = ::FindWindowExW(nullptr, found, L"#32768", nullptr)) != nullptr) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(found, &owner);
    if (owner == process && ::IsWindowVisible(found)) return found;
  }
  return nullptr;
}

TEST(WindowsTrayProgram, TheIconShowsThePageAndItsMenuQuitsTheProgram) {
  nyra::testing::ScratchFolder scratch;
  const auto devices = scratch / "devices.json";
  {
    std::ofstream out(devices);
    out << R"json({"endpoints": [
      {"id": "mic", "name": "Microphone", "flow": "capture", "default": true},
      {"id": "cable-in", "name": "CABLE Input (VB-Audio Virtual Cable)", "flow": "render"}]})json";
  }
  testing::RecordedBrowser browser(NYRA_RECORD_OPENED_SCRIPT);
  ASSERT_TRUE(browser.ready());
  testing::WindowsProgram program(L"--devices \"" + devices.wstring() + L"\"");
  ASSERT_TRUE(program.started());
  const std::string line = program.first_line();
  const auto address = testing::parse_page_address(line);
  ASSERT_TRUE(address) << "printed: " << line;

  // At start the page opens in the browser.
  ASSERT_TRUE(eventually([&] { return browser.opened().size() == 1; }));
  EXPECT_EQ(browser.opened().front(), line);

  // The notification area holds the icon, and the settings page says so.
  httplib::Client client("127.0.0.1", address->port);
  client.set_read_timeout(30, 0);
  const auto info = client.Post("/ipc", {{"X-Nyra-Token", address->token}},
                                R"({"id":1,"cmd":"get_app_info","args":{}})", "application/json");
  ASSERT_TRUE(info);
  EXPECT_EQ(Json::parse(info->body).value("/result/trayIcon"_json_pointer, Json()), true)
      << info->body;

  const HWND icon = window_of(program.process_id(), shell::windows::kNotifyIconWindowClass);
  ASSERT_NE(icon, nullptr);
  const auto icon_message = [&](UINT mouse) {
    ASSERT_TRUE(::PostMessageW(icon, shell::windows::kNotifyIconCallback, 1, mouse));
  };
  // A left click (press and release) brings the page forward: the browser opens it again.
  icon_message(WM_LBUTTONDOWN);
  icon_message(WM_LBUTTONUP);
  ASSERT_TRUE(eventually([&] { return browser.opened().size() == 2; }));
  EXPECT_EQ(browser.opened().back(), line);
  EXPECT_EQ(visible_menu_of(program.process_id()), nullptr);

  // A right click opens the menu; its last item, "Quit Nyra NC", chosen with the keyboard, ends
  // the program with status 0.
  icon_message(WM_RBUTTONDOWN);
  icon_message(WM_RBUTTONUP);
  HWND menu = nullptr;
  ASSERT_TRUE(
      eventually([&] { return (menu = visible_menu_of(program.process_id())) != nullptr; }));
  ::PostMessageW(menu, WM_KEYDOWN, VK_END, 0);
  ::PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(program.exit_code(30000), 0u);
  EXPECT_EQ(browser.opened().size(), 2u);
}

}  // namespace
}  // namespace nyra
