// Holds Wine's desktop for a whole test run (on_desktop.sh starts it). Wine starts its desktop
// process, which hosts the notification area, with the first program that needs a window, on that
// program's display or on none; and it ends the desktop a moment after the last program using it
// has gone. Test programs with and without a display come and go in parallel, so without a holder
// the desktop that an icon test meets depends on which program came first: one started without a
// display cannot make windows, and every program that needs one then fails or waits. Started on the
// display before the tests, this program is the desktop's first user and stays one until the end.
//
//   nyra_hold_desktop   prints "ready" once it has a window on the desktop and the desktop's
//                       notification area is up, then serves its window until its standard input
//                       ends (exit 0); without a window or a notification area within 30 s it
//                       exits 1 with the reason on standard error.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr wchar_t kHolderWindowClass[] = L"NyraHoldDesktop";

// The notification area's window, as Shell_NotifyIconW finds it.
bool notification_area_up() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

// Explorer makes the notification area after the desktop window, so it can come a little later.
bool wait_for_notification_area(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!notification_area_up()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG message;
    // Serves the window meanwhile: a broadcast the desktop sends waits for every top-level window.
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

}  // namespace

int main() {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = ::DefWindowProcW;
  window_class.hInstance = instance;
  window_class.lpszClassName = kHolderWindowClass;
  ::RegisterClassExW(&window_class);
  // A hidden top-level window: a process without a display, or on a desktop that has none, cannot
  // make one, which a message-only window would not show.
  const HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW, kHolderWindowClass, L"Nyra hold desktop",
                                        WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    std::fprintf(stderr, "Cannot make a window on Wine's desktop: it has no display\n");
    return 1;
  }
  if (!wait_for_notification_area(std::chrono::seconds(30))) {
    std::fprintf(stderr, "Wine's desktop has no notification area\n");
    ::DestroyWindow(window);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // The end of standard input ends the message loop, from a thread of its own since reading blocks.
  const DWORD main_thread = ::GetCurrentThreadId();
  std::thread input([main_thread] {
    while (std::fgetc(stdin) != EOF) {
    }
    ::PostThreadMessageW(main_thread, WM_QUIT, 0, 0);
  });
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  input.join();
  ::DestroyWindow(window);
  return 0;
}
