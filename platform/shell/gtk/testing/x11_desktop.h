// The X server as a taskbar, a pager or a user sees it, for tests of real windows: window-manager
// state, requests a pager makes, and real pointer input through the XTEST extension (it reaches a
// program exactly as a user's mouse does, which WebDriver's synthetic events do not).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace nyra::shell::gtk::x11 {

// One connection to $DISPLAY. Thread: whichever thread made it.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool connected() const { return display_ != nullptr; }

  // The window manager's managed windows (_NET_CLIENT_LIST), and those of them a process owns
  // (_NET_WM_PID).
  std::vector<unsigned long> client_windows();
  std::vector<unsigned long> windows_of(long pid);
  // Whether `name` (e.g. "_NET_WM_STATE_HIDDEN") is among the window's _NET_WM_STATE atoms.
  bool has_state(unsigned long xid, std::string_view name);
  // Mapped and every ancestor mapped.
  bool is_viewable(unsigned long xid);
  std::optional<unsigned long> active_window();
  struct Point {
    int x = 0;
    int y = 0;
    friend bool operator==(const Point&, const Point&) = default;
  };
  // The window's top-left corner on the root window, and its size.
  std::optional<Point> position(unsigned long xid);
  struct Size {
    int width = 0;
    int height = 0;
  };
  std::optional<Size> size(unsigned long xid);

  // Asks the window manager to close, or to bring forward (restoring a minimised window), a window
  // the way a taskbar or pager does (_NET_CLOSE_WINDOW, _NET_ACTIVE_WINDOW).
  bool request_close(unsigned long xid);
  bool request_activate(unsigned long xid);

  // Real pointer input: move to a root position, press or release a button.
  bool move_pointer(Point to);
  bool press(unsigned int button);
  bool release(unsigned int button);

 private:
  unsigned long atom(const char* name);
  bool send_to_window_manager(unsigned long xid, const char* message);
  _XDisplay* display_ = nullptr;
};

}  // namespace nyra::shell::gtk::x11
