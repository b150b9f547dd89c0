// Looks at top-level windows of the private X display the way a window
// manager would: find a client's window by title and process id, read its
// map state and size, and send it a close request (WM_DELETE_WINDOW).
#pragma once

#include <sys/types.h>

#include <string>

namespace qv::shell::testing {

struct WindowInfo {
  unsigned long id = 0;
  bool viewable = false;
  int width = 0;
  int height = 0;
};

// The top-level window titled `title` whose _NET_WM_PID is `pid` (largest one
// when a client has several, e.g. GTK's leader window); id 0 when none.
WindowInfo find_window(const std::string &title, pid_t pid);
bool send_close_request(unsigned long window);
bool capture_window_png(unsigned long window, const std::string &path);

}  // namespace qv::shell::testing
