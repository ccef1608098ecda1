/*
 * Asks the window manager to close a window, as a taskbar would, over a short-lived X connection.
 */
#include "platform/shell/gtk/testing/x11_close.h"

#include <X11/Xlib.h>

namespace nyra::shell::gtk::x11 {

bool request_wm_close(unsigned long xid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = CurrentTime;
  event.xclient.data.l[1] = 2;  // a pager or taskbar asks
  // The message goes to the root window, where the window manager listens with these masks. True
  // means sent, not closed.
  const bool sent = XSendEvent(display, DefaultRootWindow(display), False,
                               SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XFlush(display);
  XCloseDisplay(display);
  return sent;
}

}  // namespace nyra::shell::gtk::x11
