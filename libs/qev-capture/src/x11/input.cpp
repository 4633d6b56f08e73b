// XTest injection of remote input steps.
// Our headers first: Xlib's macros (None, Bool) clash with their names.
#include "qev/capture/source.hpp"
#include "qev/capture/x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <optional>

#include "x11/connection.hpp"

namespace qev::capture {

using tavro::support::err;
using tavro::support::Ok;

namespace {
// Turns remote input steps into XTest events and reports the size of the default screen. The
// injector keeps one connection in Impl: a posted step goes through open, which reuses or replaces
// that connection, and then through Impl::post, which sends the events and waits for the server.
// The screen size and the unfinished wheel travel live beside the connection, so open has to
// succeed before a step is translated.
bool devices_allowed() {
  return bool(capture_devices_disabled());
}

// Wheel units as the controller's platform counts them (1.2 per delta, 120 a
// click). What does not make a whole click is kept for the next step in the
// same direction, so slow, fine scrolling still scrolls.
int wheel_clicks(std::int32_t delta, std::int64_t& kept) {
  // Without this return a zero delta would count as a change of direction and wipe a positive
  // remainder.
  if (delta == 0) return 0;
  const auto units = static_cast<std::int64_t>(std::llround(double(delta) * 1.2));
  if ((units > 0) != (kept > 0)) kept = 0;
  kept += units;
  // A delta of 50 makes 60 units and no click; a second 50 brings kept to 120, which is one click.
  // The division truncates toward zero, so -300 units give -2 clicks and keep -60.
  const std::int64_t clicks = kept / 120;
  kept -= clicks * 120;
  // The count carries no sign; the caller takes the direction from the delta. Clicks above the cap
  // are dropped, since kept has already been reduced by all of them.
  return static_cast<int>(std::min<std::int64_t>(std::llabs(clicks), 1 << 20));
}
}  // namespace

tavro::support::Result<VirtualScreenBounds, RemoteInputError> virtual_screen_bounds() {
  if (!devices_allowed()) return err(RemoteInputError::DevicesDisabled);
  auto c = x11::Connection::open();
  if (!c) return err(RemoteInputError::PostFailed);
  Screen* s = DefaultScreenOfDisplay(c->dpy());
  const int w = WidthOfScreen(s), h = HeightOfScreen(s);
  if (w < 1 || h < 1) return err(RemoteInputError::PostFailed);
  return VirtualScreenBounds{0, 0, w, h};
}

struct X11InputInjector::Impl {
  std::optional<x11::Connection> conn;
  int width = 0, height = 0;
  std::int64_t wheel_x = 0, wheel_y = 0;  // the part of a click not yet posted

  bool open() {
    if (conn && !conn->lost()) return true;
    conn.reset();
    auto c = x11::Connection::open();
    if (!c) return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c->dpy(), &event, &error, &major, &minor)) return false;
    Screen* s = DefaultScreenOfDisplay(c->dpy());
    width = WidthOfScreen(s);
    height = HeightOfScreen(s);
    // Stored only after XTest has answered: a failure further up leaves conn empty, and the next
    // step tries again from the start.
    conn.emplace(std::move(c).value());
    return true;
  }

  // Needs a successful open() first, as it uses conn, width and height without checking them.
  InputResult post(const InjectStep& step) {
    Display* dpy = conn->dpy();
    bool ok = true;
    auto button = [&](unsigned b, bool press) {
      // The call stands before `&& ok` so that it is made even after a failure: a wheel click's
      // release still goes out when its press was refused.
      ok = XTestFakeButtonEvent(dpy, b, press, CurrentTime) && ok;
    };
    switch (step.kind) {
      case StepKind::Move:
      case StepKind::Drag:
      case StepKind::LeftDown:
      case StepKind::LeftUp:
      case StepKind::RightDown:
      case StepKind::RightUp: {
        const bool release = step.kind == StepKind::LeftUp || step.kind == StepKind::RightUp;
        // Floor rather than a plain cast: int(-0.5) is 0 and would pass as inside, while floor
        // gives -1.
        const double x = std::floor(step.x()), y = std::floor(step.y());
        const bool inside = x >= 0 && y >= 0 && x < width && y < height;
        // A release outside the screen is still sent, without moving the pointer, or the button
        // would stay down. The other pointer steps are refused there before anything is posted.
        if (!inside && !release) return err(RemoteInputError::InvalidRegion);
        if (inside) ok = XTestFakeMotionEvent(dpy, -1, int(x), int(y), CurrentTime) && ok;
        if (step.kind == StepKind::LeftDown || step.kind == StepKind::LeftUp)
          button(1, step.kind == StepKind::LeftDown);
        if (step.kind == StepKind::RightDown || step.kind == StepKind::RightUp)
          button(3, step.kind == StepKind::RightDown);
        break;
      }
      case StepKind::Wheel: {
        const std::int32_t dy = step.wheel_dy(), dx = step.wheel_dx();
        // X reports wheel travel as buttons, 4 and 5 for vertical and 6 and 7 for horizontal, so
        // each click is a press and release pair.
        for (int i = 0, n = wheel_clicks(dy, wheel_y); i < n; ++i)
          button(dy > 0 ? 4 : 5, true), button(dy > 0 ? 4 : 5, false);
        for (int i = 0, n = wheel_clicks(dx, wheel_x); i < n; ++i)
          button(dx > 0 ? 6 : 7, true), button(dx > 0 ? 6 : 7, false);
        break;
      }
      case StepKind::Key: {
        auto sym = key_code_to_keysym(step.key_code());
        if (!sym) return err(RemoteInputError::InvalidInput);
        const KeyCode code = XKeysymToKeycode(dpy, KeySym(*sym));
        // The table knows the key, but the server's current keyboard mapping has no keycode for
        // it.
        if (code == 0) return err(RemoteInputError::InvalidInput);
        ok = XTestFakeKeyEvent(dpy, code, step.key_press(), CurrentTime) && ok;
        break;
      }
    }
    // Waits until the server has handled the events, so that a connection that broke on the way
    // shows up in lost() below.
    XSync(dpy, False);
    if (!ok || conn->lost()) return err(RemoteInputError::PostFailed);
    return Ok{};
  }
};

X11InputInjector::X11InputInjector() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
X11InputInjector::~X11InputInjector() = default;

InputResult X11InputInjector::post(const InjectStep& step) {
  if (!devices_allowed()) return err(RemoteInputError::DevicesDisabled);
  if (!impl_->open()) return err(RemoteInputError::PostFailed);
  return impl_->post(step);
}

// Asks only the key table. A key supported here can still be refused by post when the keyboard
// mapping lacks it.
bool X11InputInjector::supports_key(std::uint16_t key_code) {
  return key_code_to_keysym(key_code).has_value();
}

InputResult X11InputInjector::check_access() {
  return Ok{};
}

}  // namespace qev::capture
