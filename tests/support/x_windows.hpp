#pragma once
// The top-level windows of the X display in $DISPLAY as the desktop sees
// them (title, class, mapped or not), and closing one as a window manager
// would. For tests under Xvfb, where no window manager runs.

#include <string>
#include <vector>

namespace quorvane_test::x_windows {

struct TopWindow {
  unsigned long id = 0;
  std::string title;     // _NET_WM_NAME, else WM_NAME
  std::string instance;  // the first part of WM_CLASS: the program's name
  bool viewable = false;
  // The sides of the icons the window offers the task bar (_NET_WM_ICON).
  std::vector<unsigned long> icon_sizes;
};

// The root window's children; empty when the display cannot be opened.
std::vector<TopWindow> top_windows();

// Asks the window to close (WM_DELETE_WINDOW), as the close button of a
// window manager's frame does; false when the display cannot be opened.
bool request_close(unsigned long id);

}  // namespace quorvane_test::x_windows
