/*
 * Reads what the window manager publishes about windows, asks it for changes and feeds in pointer
 * input, over an X connection of its own. Property reads share one helper, and without a
 * connection the public calls answer empty, false or nullopt. The first Desktop swaps the
 * process-wide Xlib error handler, so a window that vanishes mid-read is a failed read, not the
 * end of the process. Pointer input is synced before the call returns, but requests are only
 * flushed, so a test has to poll for their effect.
 */
#include "platform/shell/gtk/testing/x11_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace nyra::shell::gtk::x11 {
namespace {

// The items of a 32-bit property (windows, atoms, cardinals), empty when it is missing.
std::vector<unsigned long> property_items(Display* display, Window window, Atom property,
                                          Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4096 items are read and a longer list is cut there.
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual_type, &format,
                         &count, &after, &data) != Success) {
    return {};
  }
  // Xlib allocates the data, so XFree has to release it on the early return below too.
  std::unique_ptr<unsigned char, int (*)(void*)> owned(data, XFree);
  // The call also succeeds for a missing property or one of another type, so success alone does
  // not prove there are items to read.
  if (data == nullptr || format != 32 || actual_type != type) return {};
  // Xlib hands 32-bit items back as longs.
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  return std::vector<unsigned long>(items, items + count);
}

// Xlib's default handler ends the process on any error. A window that goes away while a test reads
// it (the program quit) only reads as having nothing; every other error goes to the handler that
// was there before (GDK's, in a process that runs GTK).
XErrorHandler previous_handler = nullptr;
// Once this returns, the failed Xlib call reports failure to its caller, which turns it into an
// empty, false or nullopt answer.
int forgive_vanished_windows(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  return previous_handler != nullptr ? previous_handler(display, error) : 0;
}

}  // namespace

Desktop::Desktop() {
  // Once per process: a second installation would save this handler as its own predecessor, and
  // any error but BadWindow would then recurse without end.
  static std::once_flag installed;
  std::call_once(installed, [] { previous_handler = XSetErrorHandler(forgive_vanished_windows); });
  display_ = XOpenDisplay(nullptr);
}

Desktop::~Desktop() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

// Callers check display_ first. False creates a missing atom, so the result can be compared
// without a test for None.
unsigned long Desktop::atom(const char* name) { return XInternAtom(display_, name, False); }

std::vector<unsigned long> Desktop::client_windows() {
  if (display_ == nullptr) return {};
  return property_items(display_, DefaultRootWindow(display_), atom("_NET_CLIENT_LIST"), XA_WINDOW);
}

std::vector<unsigned long> Desktop::windows_of(long pid) {
  std::vector<unsigned long> owned;
  for (const unsigned long xid : client_windows()) {
    const auto pids = property_items(display_, xid, atom("_NET_WM_PID"), XA_CARDINAL);
    // A window that does not publish its process id is left out, never guessed.
    if (!pids.empty() && static_cast<long>(pids[0]) == pid) owned.push_back(xid);
  }
  return owned;
}

bool Desktop::has_state(unsigned long xid, std::string_view name) {
  if (display_ == nullptr) return false;
  const auto states = property_items(display_, xid, atom("_NET_WM_STATE"), XA_ATOM);
  const unsigned long wanted = atom(std::string(name).c_str());
  return std::find(states.begin(), states.end(), wanted) != states.end();
}

bool Desktop::is_viewable(unsigned long xid) {
  XWindowAttributes attributes{};
  return display_ != nullptr && XGetWindowAttributes(display_, xid, &attributes) != 0 &&
         attributes.map_state == IsViewable;
}

std::optional<unsigned long> Desktop::active_window() {
  if (display_ == nullptr) return std::nullopt;
  const auto active =
      property_items(display_, DefaultRootWindow(display_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
  if (active.empty() || active[0] == None) return std::nullopt;
  return active[0];
}

std::optional<Desktop::Point> Desktop::position(unsigned long xid) {
  if (display_ == nullptr) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = None;
  // Translating the window's own (0, 0) to the root gives the right corner even when the window
  // manager has put the window inside a frame.
  if (!XTranslateCoordinates(display_, xid, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) {
    return std::nullopt;
  }
  return Point{x, y};
}

std::optional<Desktop::Size> Desktop::size(unsigned long xid) {
  XWindowAttributes attributes{};
  if (display_ == nullptr || XGetWindowAttributes(display_, xid, &attributes) == 0) {
    return std::nullopt;
  }
  return Size{attributes.width, attributes.height};
}

bool Desktop::send_to_window_manager(unsigned long xid, const char* message) {
  if (display_ == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = atom(message);
  event.xclient.format = 32;
  // Both messages: a pager or taskbar asks (source 2), now.
  const bool close = std::string_view(message) == "_NET_CLOSE_WINDOW";
  // The two messages order these fields differently: closing sends l[0] = CurrentTime, l[1] = 2;
  // activating sends l[0] = 2, l[1] = CurrentTime. The other items stay zero from the initialiser.
  event.xclient.data.l[close ? 1 : 0] = 2;
  event.xclient.data.l[close ? 0 : 1] = CurrentTime;
  // Sent to the root with the substructure masks, which is where a window manager listens. True
  // means only that the event was sent, not that the request was honoured.
  const bool sent = XSendEvent(display_, DefaultRootWindow(display_), False,
                               SubstructureRedirectMask | SubstructureNotifyMask, &event) != 0;
  XFlush(display_);
  return sent;
}

bool Desktop::request_close(unsigned long xid) {
  return send_to_window_manager(xid, "_NET_CLOSE_WINDOW");
}

bool Desktop::request_activate(unsigned long xid) {
  return send_to_window_manager(xid, "_NET_ACTIVE_WINDOW");
}

bool Desktop::move_pointer(Point to) {
  if (display_ == nullptr) return false;
  // Screen -1 is the one the pointer is on. XSync then waits until the server has processed the
  // motion, so a press that follows lands at the new place.
  const bool done = XTestFakeMotionEvent(display_, -1, to.x, to.y, CurrentTime) != 0;
  XSync(display_, False);
  return done;
}

bool Desktop::press(unsigned int button) {
  if (display_ == nullptr) return false;
  const bool done = XTestFakeButtonEvent(display_, button, True, CurrentTime) != 0;
  XSync(display_, False);
  return done;
}

bool Desktop::release(unsigned int button) {
  if (display_ == nullptr) return false;
  const bool done = XTestFakeButtonEvent(display_, button, False, CurrentTime) != 0;
  XSync(display_, False);
  return done;
}

}  // namespace nyra::shell::gtk::x11
