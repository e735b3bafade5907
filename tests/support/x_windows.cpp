#include "support/x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace quorvane_test::x_windows {

namespace {

struct DisplayClose {
  void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

// Windows of other processes come and go while they are looked at: one gone
// between the tree's listing and the question about it answers an X error,
// which Xlib's own handler makes the end of this process. While one lives,
// such errors only fail the call they answer. Made before the display, so
// it outlives the display's closing, which takes the last errors in.
class QuietErrors {
 public:
  QuietErrors() : previous_(XSetErrorHandler(ignore)) {}
  ~QuietErrors() { XSetErrorHandler(previous_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  static int ignore(Display*, XErrorEvent*) { return 0; }
  XErrorHandler previous_;
};

std::string text_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) !=
          Success ||
      !data) {
    return {};
  }
  std::string text = actual == type && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
  XFree(data);
  return text;
}

// _NET_WM_ICON holds icons one after another: width, height, then that
// many pixels. The sides of the square ones, in order.
std::vector<unsigned long> icon_sizes(Display* display, Window window, Atom property) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> sizes;
  if (XGetWindowProperty(display, window, property, 0, 1L << 22, False, XA_CARDINAL, &actual, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return sizes;
  }
  if (actual == XA_CARDINAL && format == 32) {
    // Xlib hands 32-bit items out as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long at = 0; at + 2 <= count;) {
      const unsigned long width = items[at], height = items[at + 1];
      if (width == 0 || height == 0 || width * height > count - at - 2) break;
      if (width == height) sizes.push_back(width);
      at += 2 + width * height;
    }
  }
  XFree(data);
  return sizes;
}

}  // namespace

std::vector<TopWindow> top_windows() {
  const QuietErrors quiet;
  const DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return {};
  Display* d = display.get();
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<TopWindow> out;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return out;
  const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom net_wm_icon = XInternAtom(d, "_NET_WM_ICON", False);
  for (unsigned int i = 0; i < count; ++i) {
    TopWindow window;
    window.id = children[i];
    window.title = text_property(d, children[i], net_wm_name, utf8);
    if (window.title.empty()) window.title = text_property(d, children[i], XA_WM_NAME, XA_STRING);
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (hint.res_name) window.instance = hint.res_name;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    window.icon_sizes = icon_sizes(d, children[i], net_wm_icon);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, children[i], &attributes)) window.viewable = attributes.map_state == IsViewable;
    out.push_back(std::move(window));
  }
  if (children) XFree(children);
  return out;
}

bool request_close(unsigned long id) {
  const QuietErrors quiet;
  const DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  Display* d = display.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = id;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, id, False, NoEventMask, &event);
  XFlush(d);
  return true;
}

}  // namespace quorvane_test::x_windows
