/*
 * Exercises the icon alone and then inside the browser shell. The tests play the notification area
 * by giving the icon's window the messages it would receive, and read what the handlers recorded.
 * A sent message has been handled when the call returns, so its effects on the icon's thread are
 * checked at once, while the effects of a posted one are awaited with `eventually`. In the shell
 * tests an event takes one more step, since it reaches the tray's handlers only when the test's
 * thread runs the posted work.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/testing/probe.h"
#include "platform/shell/windows/notify_icon.h"
#include "platform/shell/windows/windows_browser_shell.h"
#include "platform/system/windows/windows_text.h"
#include "testing/eventually.h"

namespace nyra::shell::windows {
namespace {

using nyra::testing::eventually;

// The message that asks a popup menu's window for its menu.
constexpr UINT kMenuOfPopup = 0x01E1;

// The separator takes a position too, so "quit" is at position 3 and its command is
// kFirstMenuCommand + 3 = 4. The image has 32 * 32 * 4 = 4096 bytes, four for each pixel, as its
// width and height demand.
TrayIcon sample_tray() {
  TrayIcon tray;
  tray.id = "nyra-nc";
  tray.icon.width = 32;
  tray.icon.height = 32;
  tray.icon.rgba.assign(32 * 32 * 4, 0xC0);
  tray.tooltip = "Nyra NC \u2014 noise cancellation";
  tray.menu = {MenuItem::item("open", "Open Nyra NC"), MenuItem::item("settings", "Settings"),
               MenuItem::make_separator(), MenuItem::item("quit", "Quit Nyra NC")};
  return tray;
}

// What the icon's handlers heard, from the icon's thread.
struct Heard {
  // Guards both lists, which the icon's thread fills while the test's thread reads them.
  std::mutex mutex;
  std::vector<TrayEvent> events;
  std::vector<std::string> items;

  // The handlers keep a pointer to this object, so it must outlive the icon. The tests declare it
  // before the icon, which is therefore destroyed first.
  NotifyIconHandlers handlers() {
    return {[this](const TrayEvent& event) {
              std::lock_guard lock(mutex);
              events.push_back(event);
            },
            [this](const std::string& id) {
              std::lock_guard lock(mutex);
              items.push_back(id);
            }};
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<TrayEvent> events_now() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> items_now() {
    std::lock_guard lock(mutex);
    return items;
  }
};

// The window of `kNotifyIconWindowClass` that this process owns, as another program finds it.
HWND find_icon_window() {
  HWND found = nullptr;
  // Each search goes on after the window found last. Windows of the same class in other processes,
  // such as a test program running in parallel, are passed over by the process check.
  while ((found = ::FindWindowExW(nullptr, found, kNotifyIconWindowClass, nullptr)) != nullptr) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(found, &process);
    if (process == ::GetCurrentProcessId()) return found;
  }
  return nullptr;
}

// The icon's message with `mouse` as the notification area sends it; false when the window did
// not answer within two seconds (it is inside a menu).
bool send_icon_message(HWND window, UINT mouse) {
  DWORD_PTR answer = 0;
  // Zero means that the call failed or timed out. The window's own answer does not matter, so
  // `answer` is not looked at.
  return ::SendMessageTimeoutW(window, kNotifyIconCallback, 1, mouse, SMTO_NORMAL, 2000, &answer) !=
         0;
}

// The visible popup menu window of this process, if one is open.
HWND open_popup_menu() {
  HWND found = nullptr;
  // L"#32768" is the system's window class for popup menus, which other programs use as well,
  // hence the process check below.
  while ((found = ::FindWindowExW(nullptr, found, L"#32768", nullptr)) != nullptr) {
    DWORD process = 0;
    ::GetWindowThreadProcessId(found, &process);
    if (process == ::GetCurrentProcessId() && ::IsWindowVisible(found)) return found;
  }
  return nullptr;
}

TEST(NotifyIcon, MouseMessagesBecomeTrayEventsAndNoneButTheRightReleaseOpensTheMenu) {
  Heard heard;
  auto icon = NotifyIcon::create(sample_tray(), heard.handlers());
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  HWND window = find_icon_window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window, (*icon)->window());

  using enum TrayEventKind;
  // Each row pairs a message with the one event it must produce. The right button's release is
  // left out because it opens the menu, which has a test of its own.
  const struct {
    UINT message;
    TrayEvent event;
  } cases[] = {
      {WM_LBUTTONDOWN, {kClick, MouseButton::kLeft, ButtonState::kDown}},
      {WM_LBUTTONUP, {kClick, MouseButton::kLeft, ButtonState::kUp}},
      // A double click: the notice between two releases.
      {WM_LBUTTONDBLCLK, {kDoubleClick, MouseButton::kLeft, ButtonState::kDown}},
      {WM_LBUTTONUP, {kClick, MouseButton::kLeft, ButtonState::kUp}},
      {WM_RBUTTONDOWN, {kClick, MouseButton::kRight, ButtonState::kDown}},
      {WM_MBUTTONDOWN, {kClick, MouseButton::kMiddle, ButtonState::kDown}},
      {WM_MBUTTONUP, {kClick, MouseButton::kMiddle, ButtonState::kUp}},
      {WM_MOUSEMOVE, {kMove, MouseButton::kLeft, ButtonState::kUp}},
  };
  // Grows in step with the messages sent, so the comparison below checks the order and the number
  // of events as well as their content.
  std::vector<TrayEvent> expected;
  for (const auto& row : cases) {
    // A window inside a menu's loop would not answer in time.
    ASSERT_TRUE(send_icon_message(window, row.message)) << "message " << row.message;
    expected.push_back(row.event);
  }
  EXPECT_EQ(heard.events_now(), expected);
  EXPECT_EQ(open_popup_menu(), nullptr);
  EXPECT_TRUE(heard.items_now().empty());
}

TEST(NotifyIcon, TheRightReleaseOpensTheMenuWhoseChosenItemReachesTheMenuHandler) {
  Heard heard;
  auto icon = NotifyIcon::create(sample_tray(), heard.handlers());
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  HWND window = (*icon)->window();

  // Posted, not sent: the release opens the menu, and a send could wait for as long as the menu
  // stays open.
  ASSERT_TRUE(::PostMessageW(window, kNotifyIconCallback, 1, WM_RBUTTONUP));
  HWND popup = nullptr;
  // The icon's thread opens the menu in its own time. The predicate also keeps the window it found
  // in `popup` for the steps below.
  ASSERT_TRUE(eventually([&] { return (popup = open_popup_menu()) != nullptr; }));
  const auto menu = reinterpret_cast<HMENU>(::SendMessageW(popup, kMenuOfPopup, 0, 0));
  ASSERT_NE(menu, nullptr);
  // The separator counts as an item: three choices and one separator make 4.
  ASSERT_EQ(::GetMenuItemCount(menu), 4);
  const auto text = [&](int position) {
    wchar_t buffer[64] = {};
    ::GetMenuStringW(menu, position, buffer, 64, MF_BYPOSITION);
    return system::utf8_from_wide(buffer);
  };
  EXPECT_EQ(text(0), "Open Nyra NC");
  EXPECT_EQ(text(1), "Settings");
  EXPECT_NE(::GetMenuState(menu, 2, MF_BYPOSITION) & MF_SEPARATOR, 0u);
  EXPECT_EQ(text(3), "Quit Nyra NC");
  // Position 2 is the separator, which cannot be chosen, so it is skipped.
  for (int position : {0, 1, 3}) {
    EXPECT_EQ(::GetMenuState(menu, position, MF_BYPOSITION) & (MF_GRAYED | MF_DISABLED), 0u);
  }

  // The user picks the last item with the keyboard.
  ::PostMessageW(popup, WM_KEYDOWN, VK_END, 0);
  ::PostMessageW(popup, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(eventually([&] { return !heard.items_now().empty(); }));
  // The last item is at position 3, which the icon must turn back into the item's id.
  EXPECT_EQ(heard.items_now(), std::vector<std::string>{"quit"});
  EXPECT_TRUE(eventually([] { return open_popup_menu() == nullptr; }));
  // The right button's release was an event too.
  EXPECT_EQ(
      heard.events_now(),
      (std::vector<TrayEvent>{{TrayEventKind::kClick, MouseButton::kRight, ButtonState::kUp}}));
}

TEST(NotifyIcon, RemovingTheIconWhileItsMenuIsOpenClosesTheMenu) {
  // The page's quit while the user has the menu open.
  Heard heard;
  auto icon = NotifyIcon::create(sample_tray(), heard.handlers());
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  ASSERT_TRUE(::PostMessageW((*icon)->window(), kNotifyIconCallback, 1, WM_RBUTTONUP));
  ASSERT_TRUE(eventually([] { return open_popup_menu() != nullptr; }));
  // Destroys the icon while its thread is serving the menu. The checks below do not wait, so the
  // menu and the window must be gone when the destructor returns.
  icon->reset();
  EXPECT_EQ(open_popup_menu(), nullptr);
  EXPECT_EQ(find_icon_window(), nullptr);
  EXPECT_TRUE(heard.items_now().empty());
}

TEST(NotifyIcon, OnlyCommandsOfChoosableItemsReachTheMenuHandler) {
  TrayIcon tray = sample_tray();
  // Disables "settings", which keeps its position, so the commands of the items after it do not
  // shift.
  tray.menu[1].enabled = false;
  Heard heard;
  auto icon = NotifyIcon::create(tray, heard.handlers());
  ASSERT_TRUE(icon.has_value()) << icon.error().message;
  HWND window = (*icon)->window();
  // Commands as a menu sends them: by position from kFirstMenuCommand.
  for (UINT position : {0u, 1u, 2u, 3u, 4u, 100u}) {
    ::SendMessageW(window, WM_COMMAND, kFirstMenuCommand + position, 0);
  }
  ::SendMessageW(window, WM_COMMAND, kFirstMenuCommand - 1, 0);
  // Position 0 gives "open" and 3 gives "quit". Position 1 is disabled, 2 is the separator, 4 and
  // 100 lie past the end of the menu, and kFirstMenuCommand - 1 = 0 lies before its first command.
  EXPECT_EQ(heard.items_now(), (std::vector<std::string>{"open", "quit"}));
}

TEST(NotifyIcon, AnImageOfTheWrongSizeIsRefusedAndTheWindowGoesWithTheIcon) {
  TrayIcon broken = sample_tray();
  // The width and height still ask for 4096 bytes, so 10 cannot fill the image.
  broken.icon.rgba.resize(10);
  Heard heard;
  const auto refused = NotifyIcon::create(broken, heard.handlers());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Cannot make the notification-area icon's image");

  // A refused icon must not keep a later one from being made.
  auto icon = NotifyIcon::create(sample_tray(), heard.handlers());
  ASSERT_TRUE(icon.has_value());
  ASSERT_NE(find_icon_window(), nullptr);
  icon->reset();
  EXPECT_EQ(find_icon_window(), nullptr);
}

// ---- The Windows program's shell ---------------------------------------------------------

// The shell driven from the test's thread: ready, then posted work until `done`.
class WindowsBrowserShellTest : public ::testing::Test {
 protected:
  // Builds and starts a shell whose opener records addresses instead of starting a browser. With
  // `visible` true the first opening has happened by the time this returns.
  void build(bool visible) {
    http::HttpOptions options;
    shell_ = std::make_unique<WindowsBrowserShell>(
        std::move(options), nullptr, [this](const std::string& address) -> Result<void> {
          std::lock_guard lock(mutex_);
          // Recorded before the refusal, so a refused attempt counts in opened() too.
          opened_.push_back(address);
          if (refuse_) return fail("Cannot open " + address + ": no browser");
          return {};
        });
    Builder builder;
    builder.setup([this](App& app) {
      TrayIcon tray = sample_tray();
      // As the application's handlers do: the left release shows the page, "quit" exits.
      tray.on_icon = [](App& handle, const TrayEvent& event) {
        // Matches the release alone. The press of the same click is also an event and would
        // otherwise open a second page.
        if (event == TrayEvent{TrayEventKind::kClick, MouseButton::kLeft, ButtonState::kUp}) {
          (void)handle.window("main")->show();
        }
      };
      tray.on_menu = [this](App& handle, std::string_view id) {
        chosen_.emplace_back(id);
        if (id == "quit") (void)handle.request_exit(0);
      };
      return app.add_tray(std::move(tray));
    });
    Context context = testing::main_window_context();
    context.windows.front().visible = visible;
    context.default_window_icon = sample_tray().icon;
    ASSERT_TRUE(shell_->build(std::move(builder), std::move(context)));
    shell_->start();
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // Runs the main thread's posted work until `done` holds.
  template <typename Predicate>
  bool run_until(Predicate done) {
    // No main loop runs in these tests, so each try first runs the posted work and then looks at
    // the result. Without that, no icon event would reach the tray's handlers.
    return eventually([&] {
      shell_->run_pending();
      return done();
    });
  }

  std::unique_ptr<WindowsBrowserShell> shell_;
  std::mutex mutex_;
  std::vector<std::string> opened_;
  bool refuse_ = false;
  std::vector<std::string> chosen_;  // main thread
};

TEST_F(WindowsBrowserShellTest, ThePageOpensAtStartAndWheneverTheMainWindowIsShown) {
  build(true);
  const std::string address = shell_->address();
  EXPECT_EQ(opened(), std::vector<std::string>{address});

  // The icon's left release reaches the handler on the main thread, which shows the window.
  ASSERT_TRUE(send_icon_message(shell_->tray_window(), WM_LBUTTONDOWN));
  ASSERT_TRUE(send_icon_message(shell_->tray_window(), WM_LBUTTONUP));
  // One opening comes from the start and one from the release; the press adds none.
  ASSERT_TRUE(run_until([&] { return opened().size() == 2; }));
  EXPECT_EQ(opened().back(), address);

  // The menu's "quit" ends the loop; clean-up takes the icon away.
  ::SendMessageW(shell_->tray_window(), WM_COMMAND, kFirstMenuCommand + 3, 0);
  // The command was sent, but its handler only posted the work, so the exit request appears once
  // that work has run.
  ASSERT_TRUE(run_until([&] { return shell_->exit_requested().has_value(); }));
  EXPECT_EQ(chosen_, std::vector<std::string>{"quit"});
  EXPECT_EQ(shell_->finish(), 0);
  // Clean-up has reset the shell's icon, which is why the window is null and tray_shown() is
  // false.
  EXPECT_EQ(shell_->tray_window(), nullptr);
  EXPECT_EQ(find_icon_window(), nullptr);
  EXPECT_FALSE(shell_->tray_shown());
}

TEST_F(WindowsBrowserShellTest, AHiddenMainWindowOpensNothingAndARefusedOpeningFailsTheShow) {
  build(false);
  EXPECT_TRUE(opened().empty());
  refuse_ = true;
  const auto shown = shell_->window("main")->show();
  ASSERT_FALSE(shown.has_value());
  // The opener's own sentence comes back through open_page as the error of show().
  EXPECT_EQ(shown.error().message, "Cannot open " + shell_->address() + ": no browser");
  // A failed show leaves the window's state hidden, so a later show can try again.
  EXPECT_FALSE(*shell_->window("main")->is_visible());
  refuse_ = false;
  EXPECT_TRUE(shell_->window("main")->show().has_value());
  EXPECT_TRUE(*shell_->window("main")->is_visible());
  // The refused attempt and the successful one; the hidden start added none.
  EXPECT_EQ(opened().size(), 2u);
  (void)shell_->request_exit(0);
  EXPECT_EQ(shell_->finish(), 0);
}

}  // namespace
}  // namespace nyra::shell::windows
