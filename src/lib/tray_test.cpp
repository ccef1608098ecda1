/*
 * Tests the tray code against an in-memory shell, whose window model can be edited, read back and
 * told to fail a named operation. The fixture wires setup_tray and on_close_requested into the
 * shell as a program would; its tests then send tray events, menu ids or close requests and check
 * the window state, the emitted events and the requested exit. The TraySetup tests build their own
 * shells, because they vary what the fixture fixes: whether something hosts the icon, and whether
 * there is an icon at all.
 */
#include "src/lib/tray.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/shell/testing/in_memory_shell.h"

namespace nyra {
namespace {

using shell::ButtonState;
using shell::MouseButton;
using shell::TrayEvent;
using shell::TrayEventKind;
using shell::model::WindowModel;
using shell::testing::InMemoryShell;

// A shell with window "main", the tray built by `setup_tray` and a quit that succeeds unless
// `refuse_quit` is set.
class TrayTest : public ::testing::Test {
 protected:
  // The order matters: build takes the hooks, start runs the setup hook that adds the tray, and
  // only then is the model of "main" fetched for the tests to edit.
  void SetUp() override {
    shell::Context context;
    context.identifier = "app.test.nc";
    context.windows.push_back(shell::WindowDefinition{});
    // 32 * 32 pixels at four bytes each make the 4096 bytes.
    context.default_window_icon = shell::Image{32, 32, std::vector<std::uint8_t>(4096, 7)};
    shell::Builder builder;
    builder.manage(preference_);
    builder.setup([this](shell::App& app) {
      return setup_tray(app, [this](shell::App& handle) -> Result<void> {
        // Counted before the refusal, so quits_ tells how often quit was asked for, not how often
        // it succeeded. The flag is read at each call, so a test can change it after start.
        ++quits_;
        if (refuse_quit_) return fail("Close the VB-Audio installer before quitting Nyra NC.");
        return handle.request_exit(0);
      });
    });
    builder.on_window_event([this](shell::Window& window, shell::WindowEvent& event) {
      on_close_requested(shell_.app(), window, event);
    });
    ASSERT_TRUE(shell_.build(std::move(builder), std::move(context)).has_value());
    shell_.start();
    main_ = shell_.model("main");
    ASSERT_NE(main_, nullptr);
  }

  // The views sent since the shell started, in order. Nothing clears them between steps, so
  // expected lists grow through a test; an event with another name fails the test that asks.
  std::vector<std::string> navigations() const {
    std::vector<std::string> views;
    for (const auto& [event, payload] : shell_.emitted()) {
      EXPECT_EQ(event, "navigate");
      views.push_back(payload.get<std::string>());
    }
    return views;
  }

  // Sets each field to the opposite of what show_main_window leaves under the default preference,
  // so a step that was skipped shows up in the state.
  void hide_and_minimize() {
    main_->edit().visible = false;
    main_->edit().minimized = true;
    main_->edit().focused = false;
    main_->edit().skip_taskbar = true;
  }

  InMemoryShell shell_;
  std::shared_ptr<TaskbarPreference> preference_ = std::make_shared<TaskbarPreference>();
  WindowModel* main_ = nullptr;
  bool refuse_quit_ = false;
  int quits_ = 0;
};

TEST_F(TrayTest, TrayHoldsTheMenuTooltipAndIcon) {
  const auto& tray = shell_.tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->id, "nyra-nc");
  EXPECT_EQ(tray->tooltip, "Nyra NC — noise cancellation");
  // Counts bytes, not characters: the 28 characters include one dash that takes three bytes in
  // UTF-8, and 27 + 3 = 30.
  EXPECT_EQ(tray->tooltip.size(), 30u);
  EXPECT_EQ(tray->icon, (shell::Image{32, 32, std::vector<std::uint8_t>(4096, 7)}));
  EXPECT_FALSE(tray->menu_on_left_click);
  const std::vector<shell::MenuItem> menu{
      shell::MenuItem::item("open", "Open Nyra NC"), shell::MenuItem::item("settings", "Settings"),
      shell::MenuItem::make_separator(), shell::MenuItem::item("quit", "Quit Nyra NC")};
  EXPECT_EQ(tray->menu, menu);
}

TEST_F(TrayTest, OnlyALeftReleaseBringsTheWindowForward) {
  hide_and_minimize();
  // Each entry misses the accepted event in one respect: the first in the button state, the next
  // two in the button, the last four in the kind.
  const TrayEvent ignored[] = {
      {TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kDown},
      {TrayEventKind::kClick, MouseButton::kRight, ButtonState::kUp},
      {TrayEventKind::kClick, MouseButton::kMiddle, ButtonState::kUp},
      {TrayEventKind::kDoubleClick, MouseButton::kLeft, ButtonState::kUp},
      {TrayEventKind::kEnter, MouseButton::kLeft, ButtonState::kUp},
      {TrayEventKind::kMove, MouseButton::kLeft, ButtonState::kUp},
      {TrayEventKind::kLeave, MouseButton::kLeft, ButtonState::kUp},
  };
  for (const auto& event : ignored) shell_.tray_event(event);
  EXPECT_FALSE(main_->state().visible);
  EXPECT_TRUE(navigations().empty());

  shell_.tray_event({TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp});
  const auto& state = main_->state();
  EXPECT_TRUE(state.visible);
  EXPECT_FALSE(state.minimized);
  EXPECT_TRUE(state.focused);
  EXPECT_FALSE(state.skip_taskbar);
  EXPECT_EQ(navigations(), std::vector<std::string>{"main"});
}

TEST_F(TrayTest, MenuItemsNavigateOrQuit) {
  struct Case {
    const char* id;
    std::vector<std::string> views;
  };
  // The lists are cumulative: "settings" adds one view to the one from "open", and the two unknown
  // ids repeat the same list because they must add nothing.
  const Case cases[] = {{"open", {"main"}},
                        {"settings", {"main", "settings"}},
                        {"nosuch", {"main", "settings"}},
                        {"", {"main", "settings"}}};
  for (const Case& c : cases) {
    hide_and_minimize();
    shell_.tray_menu(c.id);
    EXPECT_EQ(navigations(), c.views) << c.id;
    EXPECT_EQ(main_->state().visible,
              std::string_view(c.id) == "open" || std::string_view(c.id) == "settings")
        << c.id;
  }
  EXPECT_EQ(quits_, 0);

  // A refused quit brings the window forward without a message or a navigation.
  refuse_quit_ = true;
  hide_and_minimize();
  shell_.tray_menu("quit");
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(main_->state().visible);
  EXPECT_TRUE(main_->state().focused);
  EXPECT_FALSE(shell_.exit_requested().has_value());
  // Still the two views from "open" and "settings": the refused quit shows the window directly,
  // without emit_navigate.
  EXPECT_EQ(navigations().size(), 2u);

  refuse_quit_ = false;
  shell_.tray_menu("quit");
  // The code given to request_exit; with no exit requested the optional would be empty and not
  // equal to 0.
  EXPECT_EQ(shell_.exit_requested(), 0);
}

TEST_F(TrayTest, TaskbarPreferenceAndFailingQuestionsWhenShowing) {
  preference_->visible = false;
  hide_and_minimize();
  // Starts opposite to what the preference asks for, so the true expected at the end can only come
  // from the second call, once the operations no longer fail.
  main_->edit().skip_taskbar = false;
  main_->fail("is_minimized", "no answer");
  main_->fail("set_skip_taskbar", "refused");
  show_main_window(shell_.app());
  // The question failed: not unminimised, but still shown and focused.
  EXPECT_TRUE(main_->state().visible);
  EXPECT_TRUE(main_->state().focused);
  // Without an answer to is_minimized, unminimize is not called.
  EXPECT_TRUE(main_->state().minimized);
  main_->clear_failures();
  show_main_window(shell_.app());
  EXPECT_TRUE(main_->state().skip_taskbar);
  EXPECT_FALSE(main_->state().minimized);
}

TEST_F(TrayTest, CloseRequestHidesToTheTray) {
  ASSERT_TRUE(main_->state().visible);
  EXPECT_TRUE(shell_.request_close("main"));
  EXPECT_FALSE(main_->state().visible);
  EXPECT_TRUE(main_->state().skip_taskbar);  // even with the preference true
  EXPECT_TRUE(shell_.tray().has_value());
  EXPECT_FALSE(shell_.exit_requested().has_value());
  // Failing window operations do not let the close through.
  main_->edit().visible = true;
  main_->fail("hide", "refused");
  // This operation comes first in put_window_away and ends it, so hide is not reached; the close
  // was already prevented by then.
  main_->fail("set_skip_taskbar", "refused");
  EXPECT_TRUE(shell_.request_close("main"));
  EXPECT_NE(shell_.model("main"), nullptr);
}

// Where a close request puts the window, with and without a notification area to show the
// icon, and what the program says about it.
TEST(TraySetup, WithoutANotificationAreaTheWindowRunsAloneAndCloseMinimises) {
  struct Case {
    const char* what;
    bool host;
    bool visible, minimized, skip_taskbar;
    bool says_so;
  } cases[] = {
      {"icon shown", true, false, false, true, false},
      {"no notification area", false, true, true, false, true},
  };
  for (const auto& c : cases) {
    InMemoryShell shell;
    shell.set_tray_host(c.host);
    shell::Context context;
    context.identifier = "app.test.nc";
    context.windows.push_back(shell::WindowDefinition{});
    context.default_window_icon = shell::Image{32, 32, std::vector<std::uint8_t>(4096, 7)};
    shell::Builder builder;
    // The preference says "not in the taskbar"; without an icon the window stays in it anyway.
    auto preference = std::make_shared<TaskbarPreference>();
    preference->visible = false;
    builder.manage(preference);
    // The empty quit is enough because no menu item is chosen here; calling it would throw.
    builder.setup([](shell::App& app) { return setup_tray(app, {}); });
    builder.on_window_event([&shell](shell::Window& window, shell::WindowEvent& event) {
      on_close_requested(shell.app(), window, event);
    });
    ASSERT_TRUE(shell.build(std::move(builder), std::move(context)).has_value()) << c.what;
    ::testing::internal::CaptureStderr();
    // Capturing has to begin before this call, since the setup hook writes its message during
    // start.
    shell.start();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The tray is added in both cases, so the message below comes from the icon not being shown
    // and not from a failed add.
    EXPECT_TRUE(shell.tray().has_value()) << c.what;
    EXPECT_EQ(said.empty(), !c.says_so) << c.what << ": " << said;
    if (c.says_so) {
      EXPECT_EQ(said,
                "Nyra NC runs without its notification-area icon (no notification area "
                "(StatusNotifier host) runs on the session bus); closing the window minimises "
                "it.\n");
    }

    auto* main = shell.model("main");
    // Begins out of the taskbar, so the case without an icon passes only if the close request
    // lists the window again.
    main->edit().skip_taskbar = true;
    EXPECT_TRUE(shell.request_close("main")) << c.what;
    EXPECT_EQ(main->state().visible, c.visible) << c.what;
    EXPECT_EQ(main->state().minimized, c.minimized) << c.what;
    EXPECT_EQ(main->state().skip_taskbar, c.skip_taskbar) << c.what;
    EXPECT_FALSE(shell.exit_requested().has_value()) << c.what;
  }
}

TEST(TraySetup, MissingIconIsAFault) {
  InMemoryShell shell;
  shell::Context context;
  context.windows.push_back(shell::WindowDefinition{});
  shell::Builder builder;
  builder.setup([](shell::App& app) { return setup_tray(app, {}); });
  // Building succeeds without an icon; the fault comes from the setup hook, which runs in start.
  ASSERT_TRUE(shell.build(std::move(builder), std::move(context)).has_value());
  try {
    shell.start();
    FAIL() << "no fault";
  } catch (const Fault& fault) {
    EXPECT_STREQ(fault.what(), "app icon");
  }
}

}  // namespace
}  // namespace nyra
