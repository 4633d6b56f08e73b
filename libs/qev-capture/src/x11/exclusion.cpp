// The mark of windows that display captures paint over, and our own windows.
#include "qev/capture/exclusion.hpp"
#include "qev/capture/source.hpp"

#include <X11/Xatom.h>

#include "x11/desktop.hpp"

namespace qev::capture {

// Marks a window as excluded and lists the top-level windows of this process. Both functions open
// a connection just for the call; the mark is a property on the window itself, so it outlasts that
// connection and excluded_rects can find it from another one.
tavro::support::Result<void, CaptureError> exclude_from_capture(std::uint64_t window) {
  auto c = x11::Connection::open();
  if (!c) return tavro::support::err(c.error());
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  const long one = 1;
  x11::ErrorTrap trap(c->dpy());
  XChangeProperty(c->dpy(), Window(window), c->atom(x11::kExcludedProperty), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&one), 1);
  if (trap.failed() || c->lost()) return tavro::support::err(CaptureError{CaptureErrorKind::UnknownWindow, {}});
  return tavro::support::Ok{};
}

std::optional<std::vector<OwnWindow>> own_top_level_windows() {
  auto c = x11::Connection::open();
  if (!c) return std::nullopt;
  auto windows = x11::top_level_windows(*c);
  if (!windows) return std::nullopt;
  const std::uint32_t own = own_process_id();
  std::vector<OwnWindow> out;
  for (Window w : *windows) {
    if (x11::window_pid(*c, w) != own) continue;
    bool viewable = false;
    if (!x11::window_rect(*c, w, &viewable)) continue;  // gone meanwhile
    out.push_back(OwnWindow{w, viewable});
  }
  // On a broken connection the queries above fail just as for vanished windows, so the list may be
  // short and is dropped.
  if (c->lost()) return std::nullopt;
  return out;
}

}  // namespace qev::capture
