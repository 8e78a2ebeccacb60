// Stand-in for the user pressing a window's close button: sends WM_DELETE_WINDOW, as a window
// manager does then, to every top-level window of $DISPLAY whose title is NAME.
//   close-window NAME
// Status 0 when at least one window was asked to close, 1 when no window has that title or the
// display cannot be opened, 2 for a usage error.
#include <cstdio>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

bool titled(Display* display, Window window, const std::string& name) {
  char* title = nullptr;
  const bool same = XFetchName(display, window, &title) != 0 && title != nullptr && name == title;
  if (title != nullptr) XFree(title);
  return same;
}

// Asks every matching window at or below `window`; how many were asked.
int close_below(Display* display, Window window, const std::string& name, Atom protocols, Atom delete_window) {
  int asked = 0;
  if (titled(display, window, name)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    if (XSendEvent(display, window, False, NoEventMask, &event) != 0) ++asked;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
    for (unsigned k = 0; k < count; ++k) asked += close_below(display, children[k], name, protocols, delete_window);
    if (children != nullptr) XFree(children);
  }
  return asked;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: close-window NAME\n", stderr);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("close-window: cannot open the display\n", stderr);
    return 1;
  }
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  const int asked = close_below(display, DefaultRootWindow(display), argv[1], protocols, delete_window);
  XFlush(display);
  XCloseDisplay(display);
  if (asked == 0) std::fprintf(stderr, "close-window: no window titled \"%s\"\n", argv[1]);
  return asked > 0 ? 0 : 1;
}
