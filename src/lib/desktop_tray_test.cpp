// The desktop program's tray icon driven as a desktop panel drives it (this test plays the
// StatusNotifier host), with the window read back from the window manager and the page through
// WebKitWebDriver. Each test runs in a session of its own (in_session.sh) with the real program.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/gtk/testing/sni_host.h"
#include "src/lib/testing/desktop_program.h"
#include "testing/eventually.h"

namespace nyra::testing {
namespace {

class DesktopTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(eventually([&] { return host_.ready(); }, kDesktopLimit));
    ASSERT_TRUE(program_.start());
    ASSERT_TRUE(eventually([&] { return !host_.registered().empty(); }, kDesktopLimit));
    item_ = host_.registered()[0];
    ASSERT_TRUE(program_.watch_channel());
  }

  // Clicks the tray menu's entry of that label.
  void choose(const std::string& label) {
    const auto menu = host_.menu(item_);
    ASSERT_TRUE(menu.ids.contains(label)) << label;
    host_.click(item_, menu.ids.at(label));
  }

  bool window_in_front() { return program_.window_state() == "shown, focused"; }

  shell::testing::StatusNotifierHost host_;
  DesktopProgram program_{NYRA_DESKTOP_PROGRAM};
  std::string item_;
};

TEST_F(DesktopTrayTest, ALeftClickBringsTheWindowForwardFromWhereverItWas) {
  auto& x = program_.x();
  const unsigned long id = program_.window();
  auto minimise = [&] {
    return program_.click(R"(button[aria-label="Minimize"])") &&
           eventually([&] { return program_.window_state() == "minimised"; }, kDesktopLimit);
  };
  // The window manager's close (a taskbar's or Alt+F4) hides the window; the program stays.
  auto close = [&] {
    return x.request_close(id) &&
           eventually([&] { return program_.window_state() == "closed"; }, kDesktopLimit);
  };
  // The page's "show in taskbar" preference decides whether the window comes back with a
  // taskbar entry.
  struct Case {
    const char* where;
    bool in_taskbar;
    std::function<bool()> put;
    const char* back;
  } cases[] = {
      {"minimised", true, minimise, "shown, focused"},
      {"minimised, then closed to the tray", true, [&] { return minimise() && close(); },
       "shown, focused"},
      {"closed to the tray", false, close, "shown, out of the taskbar, focused"},
  };
  Json sent = Json::array();
  for (const auto& c : cases) {
    const Json preference = program_.call("set_taskbar_visible", {{"visible", c.in_taskbar}});
    ASSERT_EQ(preference.value("ok", false), true) << preference.dump();
    ASSERT_TRUE(c.put()) << c.where << ": " << program_.window_state();
    EXPECT_TRUE(program_.running());
    host_.activate(item_);
    sent.push_back("main");
    EXPECT_TRUE(eventually([&] { return program_.window_state() == c.back; }, kDesktopLimit))
        << c.where << ": " << program_.window_state();
    EXPECT_TRUE(eventually([&] { return program_.navigations() == sent; }, kDesktopLimit))
        << c.where << ": " << program_.navigations().dump();
  }
}

TEST_F(DesktopTrayTest, MenuEntriesShowTheWindowAtTheirView) {
  // A fresh profile has no verified driver, so the main view is the setup guide.
  struct Case {
    const char* entry;
    const char* view;
    const char* shown;
  } cases[] = {
      {"Settings", "settings", ".settings-screen"},
      {"Open Nyra NC", "main", ".onboarding-screen:not([hidden])"},
  };
  Json sent = Json::array();
  for (const auto& c : cases) {
    ASSERT_TRUE(program_.click("button.close-window"));
    ASSERT_TRUE(eventually([&] { return program_.window_state() == "closed"; }, kDesktopLimit))
        << program_.window_state();
    choose(c.entry);
    sent.push_back(c.view);
    EXPECT_TRUE(eventually([&] { return window_in_front(); }, kDesktopLimit))
        << c.entry << ": " << program_.window_state();
    EXPECT_TRUE(eventually([&] { return program_.navigations() == sent; }, kDesktopLimit))
        << c.entry << ": " << program_.navigations().dump();
    EXPECT_TRUE(program_.shows(c.shown)) << c.entry;
  }
}

TEST_F(DesktopTrayTest, QuitWhileTheBridgeRunsEndsTheProgramWithStatusZero) {
  const Json devices = program_.call("list_audio_devices");
  ASSERT_EQ(devices.value("ok", false), true) << devices.dump();
  std::string microphone;
  for (const auto& device : devices["result"]) {
    if (device["direction"] == "capture" && !device["isVirtual"].get<bool>()) {
      microphone = device["id"];
    }
  }
  ASSERT_FALSE(microphone.empty()) << devices.dump();
  const Json started = program_.call("start_bridge", {{"inputDeviceId", microphone},
                                                      {"virtualMicrophoneBackend", "vbCable"},
                                                      {"noiseMode", "passthrough"}});
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  ASSERT_EQ(started["result"]["running"], true) << started.dump();

  choose("Quit Nyra NC");
  EXPECT_EQ(program_.wait_exit(), 0);
}

}  // namespace
}  // namespace nyra::testing
