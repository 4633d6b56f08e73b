#pragma once
// Xvfb's one 3840 × 1080 screen as two RandR monitors side by side, and the
// pointer moved with XTest. Include last: Xlib's macros (None, Bool, Status)
// clash with names in other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <gtest/gtest.h>

namespace qev::app::surface::testing {

// Our own connection for the test's life: the server forgets the monitors
// when its last client leaves.
inline Display* x_display() {
  static Display* d = XOpenDisplay(nullptr);
  return d;
}

// LEFT and RIGHT, 1920 × 1080 each, as `xrandr --setmonitor` makes them;
// the left one takes the screen's output and is the primary.
inline void split_screen() {
  Display* d = x_display();
  ASSERT_NE(d, nullptr);
  const ::Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  ASSERT_TRUE(res != nullptr && res->noutput > 0);
  for (int i = 0; i < 2; ++i) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, i == 0 ? 1 : 0);
    m->name = XInternAtom(d, i == 0 ? "LEFT" : "RIGHT", False);
    m->x = i * 1920;
    m->width = 1920;
    m->height = 1080;
    m->mwidth = 508;
    m->mheight = 286;
    m->primary = i == 0;
    if (i == 0) m->outputs[0] = res->outputs[0];
    XRRSetMonitor(d, root, m);
    XFree(m);
  }
  XRRFreeScreenResources(res);
  XSync(d, False);
}

inline void move_pointer(int x, int y) {
  Display* d = x_display();
  ASSERT_NE(d, nullptr);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
}

// Where the X server has the top-level window `xid`: its origin on the root.
inline std::pair<int, int> root_origin(unsigned long xid) {
  Display* d = x_display();
  int x = -1;
  int y = -1;
  ::Window child = 0;
  if (d != nullptr) XTranslateCoordinates(d, xid, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  return {x, y};
}

}  // namespace qev::app::surface::testing
