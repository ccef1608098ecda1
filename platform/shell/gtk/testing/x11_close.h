// Asks the window manager to close a window the way a taskbar or pager does (_NET_CLOSE_WINDOW).
#pragma once

namespace nyra::shell::gtk::x11 {

bool request_wm_close(unsigned long xid);

}  // namespace nyra::shell::gtk::x11
