// The desktop program's tray icon driven as a desktop panel drives it (this test plays the
// StatusNotifier host), with the window read back from the window manager and the page through
// WebKitWebDriver. Each test runs in a session of its own (in_session.sh) with the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

constexpr char kRunsAlone[] = "runs without its notification-area icon";

// The settings page's word on the icon, once the page has asked the core.
std::string icon_state_on_the_settings_page(DesktopProgram& program) {
  if (!program.click(R"(button[aria-label="Settings"])") || !program.shows(".settings-screen")) {
    return "no settings page";
  }
  Json state;
  eventually(
      [&] {
        state = program.page().script(R"js(
          const row = [...document.querySelectorAll(".settings-screen .row")].find(
              (r) => r.querySelector(".row-key")?.textContent === "Notification-area icon");
          return row?.querySelector(".status-value")?.textContent ?? null;)js");
        return state.is_string();
      },
      kDesktopLimit);
  return state.is_string() ? state.get<std::string>() : "nothing";
}

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST_F(DesktopTrayTest, WithAPanelTheIconIsShownAndThePageSaysSo) {
  const Json info = program_.call("get_app_info");
  EXPECT_EQ(info["result"]["trayIcon"], true) << info.dump();
  EXPECT_EQ(icon_state_on_the_settings_page(program_), "Active");
  EXPECT_EQ(count(program_.errors(), kRunsAlone), 0u) << program_.errors();
}

// Without a notification area the program runs with its window alone: it says so once, the page
// says the icon is unavailable, and closing minimises the window into the taskbar (the taskbar
// preference off or not), from where it comes back.
TEST(DesktopWithoutTray, TheWindowRunsAloneAndClosingMinimisesIt) {
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    const char* reason;
  } cases[] = {
      {"no StatusNotifier host", {}, "no notification area"},
      {"no session bus",
       {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/nyra-no-bus"},
       "Cannot reach the session bus"},
  };
  for (const auto& c : cases) {
    DesktopProgram program(NYRA_DESKTOP_PROGRAM, c.environment);
    ASSERT_TRUE(program.start()) << c.what;
    ASSERT_TRUE(program.watch_channel()) << c.what;
    const Json info = program.call("get_app_info");
    EXPECT_EQ(info["result"]["trayIcon"], false) << c.what << ": " << info.dump();
    EXPECT_EQ(icon_state_on_the_settings_page(program), "Unavailable") << c.what;

    const Json preference = program.call("set_taskbar_visible", {{"visible", false}});
    ASSERT_EQ(preference.value("ok", false), true) << c.what << ": " << preference.dump();
    ASSERT_TRUE(program.x().request_close(program.window())) << c.what;
    EXPECT_TRUE(eventually([&] { return program.window_state() == "minimised"; }, kDesktopLimit))
        << c.what << ": " << program.window_state();
    EXPECT_TRUE(program.running()) << c.what;
    ASSERT_TRUE(program.x().request_activate(program.window())) << c.what;
    EXPECT_TRUE(
        eventually([&] { return program.window_state().starts_with("shown"); }, kDesktopLimit))
        << c.what << ": " << program.window_state();

    const std::string errors = program.errors();
    EXPECT_EQ(count(errors, kRunsAlone), 1u) << c.what << ": " << errors;
    EXPECT_NE(errors.find(c.reason), std::string::npos) << c.what << ": " << errors;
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
