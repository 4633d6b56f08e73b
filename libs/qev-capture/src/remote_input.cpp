// Validation, planning and the held-input record of remote control.
#include <bit>
#include <cmath>

#include "qev/capture/remote_input.hpp"

namespace qev::capture {

using proto::ControlInputKind;
using tavro::support::err;
using tavro::support::Ok;

// Checks a control input, turns it into one or two injection steps, and keeps a record of what is
// held down so that it can be released. validate_control_input decides which fields and ranges
// each kind may carry; plan_remote_input checks only that the fields it reads are present, so it
// relies on validation having run first. track_held updates the record from a step, and
// release_held posts the matching releases and clears what succeeded.
std::string_view text(RemoteInputError e) {
  switch (e) {
    case RemoteInputError::NotAuthorized: return "remote control is no longer authorized";
    case RemoteInputError::AccessDenied: return "Accessibility permission is not granted";
    case RemoteInputError::InvalidInput: return "remote control input is invalid";
    case RemoteInputError::InvalidRegion: return "remote control region is invalid";
    case RemoteInputError::InvalidScope: return "remote control scope is invalid";
    case RemoteInputError::PostFailed: return "the system could not post the input event";
    case RemoteInputError::DevicesDisabled: return "real devices are disabled";
    case RemoteInputError::ReleaseFailed: return "held remote input could not be fully released";
  }
  return "remote control input is invalid";
}

namespace {

// Depends on the numeric values of the enumerators: kinds 0 to 5 follow the pointer rules, so
// renumbering them changes how inputs are checked and planned.
bool is_pointer(ControlInputKind k) { return static_cast<std::uint8_t>(k) <= 5; }
bool unit(const std::optional<double>& v) { return v && std::isfinite(*v) && *v >= 0 && *v <= 1; }
// NaN and infinity fail the comparison, so no separate finite check is needed.
bool scroll_ok(const std::optional<double>& v) { return v && std::fabs(*v) <= 4096.0; }

// Converting a double outside the int32 range is undefined behaviour, so NaN and both limits are
// handled before the cast. Fractions are cut toward zero: -2.7 becomes -2.
std::int32_t wheel_delta(double d) {
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  if (t >= 2147483647.0) return INT32_MAX;
  if (t <= -2147483648.0) return INT32_MIN;
  return static_cast<std::int32_t>(t);
}

}  // namespace

InjectStep InjectStep::pointer(StepKind kind, double x, double y, std::uint32_t value) {
  // The coordinates are kept as raw bit patterns in the integer fields, so x() and y() give back
  // exactly the same doubles. Those two are meaningful only for pointer steps, as wheel and key
  // steps pack other data there.
  return InjectStep{std::bit_cast<std::uint64_t>(x), std::bit_cast<std::uint64_t>(y), kind, value};
}
InjectStep InjectStep::wheel(std::int32_t dx, std::int32_t dy, std::uint32_t value) {
  // Each delta passes through uint32 first; otherwise a negative dx would sign-extend over the
  // half that holds dy. For dx -1 and dy 2 the result is 0x00000002FFFFFFFF.
  const std::uint64_t a = std::uint64_t(std::uint32_t(dx)) | (std::uint64_t(std::uint32_t(dy)) << 32);
  return InjectStep{a, 0, StepKind::Wheel, value};
}
InjectStep InjectStep::key(std::uint16_t code, bool press, std::uint32_t flags, std::uint32_t value) {
  // The code fills the low 16 bits of the second field, so kKeyPress must lie above them.
  return InjectStep{flags, std::uint64_t{code} | (press ? kKeyPress : 0), StepKind::Key, value};
}
double InjectStep::x() const { return std::bit_cast<double>(a); }
double InjectStep::y() const { return std::bit_cast<double>(b); }

InputResult validate_control_input(const proto::ControlInput& in) {
  const auto bad = err(RemoteInputError::InvalidInput);
  if (is_pointer(in.kind)) {
    if (!unit(in.x) || !unit(in.y) || in.scrollDx || in.scrollDy || in.keyCode || in.flags) return bad;
    // A click count may come only with MouseDown, and only as 1, 2 or 3.
    if (in.clickCount &&
        (in.kind != ControlInputKind::MouseDown || *in.clickCount < 1 || *in.clickCount > 3))
      return bad;
    return Ok{};
  }
  if (in.kind == ControlInputKind::KeyDown || in.kind == ControlInputKind::KeyUp) {
    if (!in.keyCode || *in.keyCode >= 128 || in.x || in.y || in.scrollDx || in.scrollDy ||
        in.clickCount)
      return bad;
    // The mask is widened before it is inverted, so stray bits in the upper half are refused too
    // instead of vanishing in the planner's cast to 32 bits.
    if (in.flags && (*in.flags & ~std::uint64_t{kKeyFlagsMask}) != 0) return bad;
    return Ok{};
  }
  // Scroll, and every other kind under the scroll rule.
  if (!scroll_ok(in.scrollDx) || !scroll_ok(in.scrollDy) || in.x || in.y || in.keyCode ||
      in.clickCount || in.flags)
    return bad;
  return Ok{};
}

tavro::support::Result<InjectPlan, RemoteInputError> plan_remote_input(
    const proto::ControlInput& in, const InputTarget& t, std::uint32_t value) {
  using K = ControlInputKind;
  if (is_pointer(in.kind)) {
    if (!in.x || !in.y) return err(RemoteInputError::InvalidInput);
    double dx = 0, dy = 0;
    if (t.top_left) {
      // An input of exactly 1 would land one past the edge: with width 1920 the floor is 1920, and
      // the min brings it back to 1919. The outer max holds the offset at 0 when the width is
      // below 1.
      dx = t.x + std::max(0.0, std::min(std::floor(*in.x * t.width), t.width - 1));
      dy = t.y + std::max(0.0, std::min(std::floor(*in.y * t.height), t.height - 1));
    } else {
      dx = t.x + *in.x * t.width;
      // Here t.y counts up from the bottom of the screen while the result counts down from the
      // top. With screen height 1000, t.y 100, height 500 and input 0.25, this gives 1000 - (100 +
      // 375) = 525.
      dy = t.screen_height - (t.y + (1 - *in.y) * t.height);
    }
    // Written as negated comparisons so that a NaN from the target's geometry is refused as well.
    if (!(std::fabs(dx) <= 1'000'000) || !(std::fabs(dy) <= 1'000'000))
      return err(RemoteInputError::InvalidRegion);
    auto step = [&](StepKind k) { return InjectStep::pointer(k, dx, dy, value); };
    switch (in.kind) {
      case K::MouseMove: return InjectPlan{step(StepKind::Move), std::nullopt};
      case K::MouseDown: return InjectPlan{step(StepKind::LeftDown), std::nullopt};
      case K::MouseUp: return InjectPlan{step(StepKind::LeftUp), std::nullopt};
      case K::MouseDrag: return InjectPlan{step(StepKind::Drag), std::nullopt};
      case K::Click: return InjectPlan{step(StepKind::LeftDown), step(StepKind::LeftUp)};
      default: return InjectPlan{step(StepKind::RightDown), step(StepKind::RightUp)};
    }
  }
  if (in.kind == K::KeyDown || in.kind == K::KeyUp) {
    if (!in.keyCode) return err(RemoteInputError::InvalidInput);
    return InjectPlan{InjectStep::key(*in.keyCode, in.kind == K::KeyDown,
                                      std::uint32_t(in.flags.value_or(0)), value),
                      std::nullopt};
  }
  if (!in.scrollDx || !in.scrollDy) return err(RemoteInputError::InvalidInput);
  return InjectPlan{InjectStep::wheel(wheel_delta(*in.scrollDx), wheel_delta(*in.scrollDy), value),
                    std::nullopt};
}

void RemoteInput::track_held(HeldInput& held, const InjectStep& step) {
  switch (step.kind) {
    case StepKind::Move:
    case StepKind::Wheel: return;
    case StepKind::LeftDown:
    // A drag counts as holding the left button and moves the recorded point along, so a later
    // release is posted where the drag last was.
    case StepKind::Drag:
    case StepKind::RightDown:
      held.button = step.kind == StepKind::RightDown ? HeldInput::Button::Right : HeldInput::Button::Left;
      held.button_x = step.x();
      held.button_y = step.y();
      held.button_value = static_cast<std::uint8_t>(step.value);
      return;
    case StepKind::LeftUp:
    case StepKind::RightUp: held.button = HeldInput::Button::NoButton; return;
    case StepKind::Key:
      if (step.key_press())
        held.keys.insert(step.key_code());
      else
        held.keys.erase(step.key_code());
      return;
  }
}

namespace {

// One pass over the held keys (ascending); false when a release failed.
bool release_keys(InputInjector& injector, HeldInput& held) {
  bool ok = true;
  for (auto it = held.keys.begin(); it != held.keys.end();) {
    // A key leaves the record only once its release was posted; a failed one stays for the next
    // pass. erase already returns the next element, so only the failure branch advances.
    if (injector.post(InjectStep::key(*it, false, 0, 0))) {
      it = held.keys.erase(it);
    } else {
      ok = false;
      ++it;
    }
  }
  return ok;
}

InputResult release_button(InputInjector& injector, HeldInput& held) {
  const StepKind kind = held.button == HeldInput::Button::Right ? StepKind::RightUp : StepKind::LeftUp;
  auto r = injector.post(InjectStep::pointer(kind, held.button_x, held.button_y, held.button_value));
  if (r) held.button = HeldInput::Button::NoButton;
  return r;
}

}  // namespace

// Makes up to two passes, the second retrying whatever is still recorded. A failed access check
// does not stop the first pass from posting, but it forces the second, whose own check must then
// succeed even if nothing is held any more.
InputResult RemoteInput::release_held(InputInjector& injector, HeldInput& held) {
  bool failed = !injector.check_access();
  if (!release_keys(injector, held)) failed = true;
  // The result can be dropped because held.button itself shows whether the release failed.
  if (held.button != HeldInput::Button::NoButton) (void)release_button(injector, held);
  if (!failed && held.button == HeldInput::Button::NoButton) return Ok{};

  failed = !injector.check_access();
  if (!release_keys(injector, held)) failed = true;
  if (held.button != HeldInput::Button::NoButton && !release_button(injector, held))
    return err(RemoteInputError::ReleaseFailed);
  if (failed) return err(RemoteInputError::ReleaseFailed);
  return Ok{};
}

}  // namespace qev::capture
