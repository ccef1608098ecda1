#include "platform/shell/windows/notify_icon.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include "base/core/named_thread.h"
#include "platform/system/windows/windows_text.h"

namespace nyra::shell::windows {
namespace {

constexpr UINT kIconId = 1;
// Asks the icon's window to remove the icon and end the thread's loop.
constexpr UINT kCloseIcon = WM_APP + 2;

struct IconHandle {
  HICON handle = nullptr;
  IconHandle() = default;
  IconHandle(const IconHandle&) = delete;
  IconHandle& operator=(const IconHandle&) = delete;
  ~IconHandle() {
    if (handle != nullptr) ::DestroyIcon(handle);
  }
};

// A colour icon from straight 8-bit RGBA: a top-down 32-bit section (BGRA, alpha kept) and an
// empty mask, which the alpha channel makes unused.
HICON icon_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                      DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  const std::vector<std::uint8_t> zeros(((image.width + 15) / 16) * 2 * image.height, 0);
  HBITMAP mask = ::CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1,
                                zeros.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask != nullptr ? ::CreateIconIndirect(&info) : nullptr;
  if (mask != nullptr) ::DeleteObject(mask);
  ::DeleteObject(colour);
  return icon;
}

std::optional<TrayEvent> tray_event_of(UINT message) {
  using enum TrayEventKind;
  switch (message) {
    case WM_LBUTTONDOWN:
      return TrayEvent{kClick, MouseButton::kLeft, ButtonState::kDown};
    case WM_LBUTTONUP:
      return TrayEvent{kClick, MouseButton::kLeft, ButtonState::kUp};
    case WM_RBUTTONDOWN:
      return TrayEvent{kClick, MouseButton::kRight, ButtonState::kDown};
    case WM_RBUTTONUP:
      return TrayEvent{kClick, MouseButton::kRight, ButtonState::kUp};
    case WM_MBUTTONDOWN:
      return TrayEvent{kClick, MouseButton::kMiddle, ButtonState::kDown};
    case WM_MBUTTONUP:
      return TrayEvent{kClick, MouseButton::kMiddle, ButtonState::kUp};
    case WM_LBUTTONDBLCLK:
      return TrayEvent{kDoubleClick, MouseButton::kLeft, ButtonState::kDown};
    case WM_RBUTTONDBLCLK:
      return TrayEvent{kDoubleClick, MouseButton::kRight, ButtonState::kDown};
    case WM_MBUTTONDBLCLK:
      return TrayEvent{kDoubleClick, MouseButton::kMiddle, ButtonState::kDown};
    case WM_MOUSEMOVE:
      return TrayEvent{kMove, MouseButton::kLeft, ButtonState::kUp};
    default:
      return std::nullopt;
  }
}

}  // namespace

struct NotifyIcon::State {
  TrayIcon icon;  // its image and handlers are not used here: `image` and `handlers` are
  NotifyIconHandlers handlers;
  IconHandle image;
  std::wstring tooltip;
  HWND window = nullptr;  // the icon's thread's; read elsewhere only after it is made
  UINT taskbar_created = 0;
  std::atomic<bool> shown{false};
  NamedThread thread;

  NOTIFYICONDATAW data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kIconId;
    return data;
  }

  // Icon thread.
  void add() {
    NOTIFYICONDATAW data = this->data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kNotifyIconCallback;
    data.hIcon = image.handle;
    const std::size_t length = std::min(tooltip.size(), std::size(data.szTip) - 1);
    std::memcpy(data.szTip, tooltip.data(), length * sizeof(wchar_t));
    data.szTip[length] = L'\0';
    shown.store(::Shell_NotifyIconW(NIM_ADD, &data) != FALSE);
  }

  // Icon thread.
  void remove() {
    if (!shown.exchange(false)) return;
    NOTIFYICONDATAW data = this->data();
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }

  // Icon thread. The menu belongs to this window only while it is the foreground one, so that a
  // click elsewhere closes it; the posted message lets the menu end cleanly.
  void open_menu() {
    HMENU menu = ::CreatePopupMenu();
    if (menu == nullptr) return;
    UINT command = kFirstMenuCommand;
    for (const auto& item : icon.menu) {
      if (item.separator) {
        ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        const std::wstring text = system::wide_from_utf8(item.text);
        ::AppendMenuW(menu, MF_STRING | (item.enabled ? 0U : MF_GRAYED), command, text.c_str());
      }
      ++command;
    }
    POINT at{};
    ::GetCursorPos(&at);
    ::SetForegroundWindow(window);
    ::TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(menu);
  }

  // Icon thread.
  void chosen(UINT command) {
    if (command < kFirstMenuCommand || command - kFirstMenuCommand >= icon.menu.size()) return;
    const MenuItem& item = icon.menu[command - kFirstMenuCommand];
    if (item.separator || !item.enabled || !handlers.menu) return;
    handlers.menu(item.id);
  }

  // Icon thread.
  void callback(UINT message) {
    const auto event = tray_event_of(message);
    if (event && handlers.icon) handlers.icon(*event);
    if (message == WM_RBUTTONUP || (message == WM_LBUTTONUP && icon.menu_on_left_click)) {
      open_menu();
    }
  }

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* state = reinterpret_cast<State*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
    if (message == kNotifyIconCallback && wparam == kIconId) {
      state->callback(LOWORD(lparam));
      return 0;
    }
    if (message == WM_COMMAND && HIWORD(wparam) == 0) {
      state->chosen(LOWORD(wparam));
      return 0;
    }
    if (state->taskbar_created != 0 && message == state->taskbar_created) {
      // The old notification area and its icons are gone.
      state->shown.store(false);
      state->add();
      return 0;
    }
    if (message == kCloseIcon) {
      // Ends a menu that is open (this arrives inside its loop).
      ::SendMessageW(window, WM_CANCELMODE, 0, 0);
      // While the window still answers: the notification area may call on it on the way.
      state->remove();
      ::DestroyWindow(window);
      return 0;
    }
    if (message == WM_DESTROY) {
      state->remove();
      ::PostQuitMessage(0);
      return 0;
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  // Icon thread: makes the window and adds the icon, reports the outcome through `made`, then
  // serves the window until it is destroyed.
  void serve(std::promise<Result<void>>& made) {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kNotifyIconWindowClass;
    if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      made.set_value(fail("Cannot make the notification-area icon's window: " +
                          system::windows_error_text(::GetLastError())));
      return;
    }
    // A plain top-level window that is never shown: unlike a message-only window it hears the
    // "TaskbarCreated" broadcast, and it can take the foreground for the menu.
    window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kNotifyIconWindowClass, L"Nyra NC", WS_POPUP, 0, 0,
                               0, 0, nullptr, nullptr, instance, this);
    if (window == nullptr) {
      // Without a desktop (Wine with no display) the call fails without a reason.
      const DWORD error = ::GetLastError();
      made.set_value(fail("Cannot make the notification-area icon's window" +
                          (error == ERROR_SUCCESS ? std::string(" (no desktop)")
                                                  : ": " + system::windows_error_text(error))));
      return;
    }
    taskbar_created = ::RegisterWindowMessageW(L"TaskbarCreated");
    add();
    made.set_value({});
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
};

NotifyIcon::NotifyIcon(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<NotifyIcon>> NotifyIcon::create(const TrayIcon& icon,
                                                       NotifyIconHandlers handlers) {
  auto state = std::make_unique<State>();
  state->icon.id = icon.id;
  state->icon.tooltip = icon.tooltip;
  state->icon.menu = icon.menu;
  state->icon.menu_on_left_click = icon.menu_on_left_click;
  state->handlers = std::move(handlers);
  state->tooltip = system::wide_from_utf8(icon.tooltip);
  state->image.handle = icon_from_image(icon.icon);
  if (state->image.handle == nullptr) return fail("Cannot make the notification-area icon's image");
  // Shared with the thread, which may still be inside `set_value` when this call returns.
  auto made = std::make_shared<std::promise<Result<void>>>();
  auto outcome = made->get_future();
  State* raw = state.get();
  auto thread = NamedThread::spawn("nyra-nc-tray", [raw, made] { raw->serve(*made); });
  if (!thread) return std::unexpected(thread.error());
  state->thread = std::move(*thread);
  if (auto result = outcome.get(); !result) {
    (void)state->thread.join();
    return std::unexpected(result.error());
  }
  return std::unique_ptr<NotifyIcon>(new NotifyIcon(std::move(state)));
}

NotifyIcon::~NotifyIcon() {
  if (!state_) return;
  if (state_->window != nullptr) ::PostMessageW(state_->window, kCloseIcon, 0, 0);
  if (state_->thread.joinable()) report_thread_fault("nyra-nc-tray", state_->thread.join());
}

bool NotifyIcon::shown() const { return state_->shown.load(); }

HWND NotifyIcon::window() const { return state_->window; }

}  // namespace nyra::shell::windows
