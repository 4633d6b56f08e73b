// The mark of windows that display captures paint over.
#include "qev/capture/exclusion.hpp"

#include <X11/Xatom.h>

#include "x11/connection.hpp"

namespace qev::capture {

tavro::support::Result<void, CaptureError> exclude_from_capture(std::uint64_t window) {
  auto c = x11::Connection::open();
  if (!c) return tavro::support::err(c.error());
  const long one = 1;
  x11::ErrorTrap trap(c->dpy());
  XChangeProperty(c->dpy(), Window(window), c->atom(x11::kExcludedProperty), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&one), 1);
  if (trap.failed() || c->lost()) return tavro::support::err(CaptureError{CaptureErrorKind::UnknownWindow, {}});
  return tavro::support::Ok{};
}

}  // namespace qev::capture
