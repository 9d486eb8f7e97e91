/*
 * Asks windows to close by message and leaves the closing to the application that owns them.
 * close_windows looks only at the root's direct children, which are the top-level windows when no
 * window manager reparents them. It matches each by title and process id, both read from window
 * properties over a connection that lasts for one call.
 */
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace keelhaven::testing {
namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// The window's title from _NET_WM_NAME (UTF-8), else WM_NAME.
std::string window_title(Display* display, Window window) {
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // A missing property also returns Success, with type None, hence the checks on type and format.
  // The length 1024 counts 32-bit units, so at most 4096 bytes of title are read.
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr && type == utf8 && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

long window_pid(Display* display, Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && count == 1 && format == 32) {
    // Xlib hands format 32 items over as longs, 8 bytes each on 64-bit Linux, so the cast must be
    // to long.
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

}  // namespace

int close_windows(const std::string& title, const std::function<bool(long pid)>& owned) {
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  if (!display) return 0;
  Display* d = display.get();
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return 0;
  int asked = 0;
  for (unsigned int i = 0; i < count; ++i) {
    const Window window = children[i];
    // The process id is read only once the title matches; a window without _NET_WM_PID reaches
    // owned as -1.
    if (window_title(d, window) != title || !owned(window_pid(d, window))) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the message goes to the client that created the window.
    if (XSendEvent(d, window, False, NoEventMask, &event) != 0) ++asked;
  }
  if (children != nullptr) XFree(children);
  XFlush(d);
  return asked;
}

}  // namespace keelhaven::testing
