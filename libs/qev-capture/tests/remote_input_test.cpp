// Remote input: validation, planning, held input and its release.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "qev/capture/remote_input.hpp"

namespace qev::capture {
namespace {

using proto::ControlInput;
using K = proto::ControlInputKind;

// Follows remote input from the wire message to the posted step: validation of the fields,
// planning against a target rectangle, tracking of what is held down, and its release. Small
// builders fill only the fields that belong to a kind, so a test can add or leave out one field at
// a time. Release runs against a recording injector that can be told to fail, so no display is
// needed. The last test pins the table from key codes to X keysyms.
ControlInput pointer(K kind, double x, double y) {
  ControlInput in;
  in.kind = kind;
  in.x = x;
  in.y = y;
  return in;
}
ControlInput scroll(double dx, double dy) {
  ControlInput in;
  in.kind = K::Scroll;
  in.scrollDx = dx;
  in.scrollDy = dy;
  return in;
}
ControlInput key(K kind, std::uint16_t code, std::optional<std::uint64_t> flags = {}) {
  ControlInput in;
  in.kind = kind;
  in.keyCode = code;
  in.flags = flags;
  return in;
}

TEST(RemoteInputTest, ValidationFollowsEachKindsFieldSet) {
  // Takes a valid input by value and returns a changed copy, so each case differs from a good one
  // by a single detail.
  auto with = [](ControlInput in, auto&& change) {
    change(in);
    return in;
  };
  // A field that does not belong to the kind is refused even when its value is in range, such as a
  // click count on a move. Limits are inclusive: 4096 for scrolling, 3 for clicks, 127 for key
  // codes. Flags may be left out; 0xBF0000 passes because it lacks the bit 0x400000, which is
  // refused alone.
  const std::vector<std::pair<ControlInput, bool>> cases = {
      {pointer(K::MouseMove, 0, 1), true},
      {pointer(K::MouseMove, 1.01, 0), false},
      {pointer(K::MouseMove, std::nan(""), 0), false},
      {with(pointer(K::MouseDown, .5, .5), [](auto& i) { i.clickCount = 3; }), true},
      {with(pointer(K::MouseDown, .5, .5), [](auto& i) { i.clickCount = 4; }), false},
      {with(pointer(K::MouseDown, .5, .5), [](auto& i) { i.clickCount = 0; }), false},
      {with(pointer(K::MouseMove, .5, .5), [](auto& i) { i.clickCount = 1; }), false},
      {with(pointer(K::Click, .5, .5), [](auto& i) { i.keyCode = 1; }), false},
      {scroll(4096, -4096), true},
      {scroll(4096.5, 0), false},
      {with(scroll(1, 1), [](auto& i) { i.x = 0.5; }), false},
      {key(K::KeyDown, 0x7f), true},
      {key(K::KeyDown, 128), false},
      {key(K::KeyDown, 1, 0x100000), true},
      {key(K::KeyUp, 1, 0x200000), true},  // numeric keypad, as the wire allows
      {key(K::KeyUp, 1, 0x400000), false},
      {key(K::KeyUp, 1, 0xBF0000), true},
      {with(key(K::KeyUp, 1), [](auto& i) { i.x = 0.5; }), false},
      {with(scroll(1, 1), [](auto& i) { i.kind = K::HeldSync; }), true},
      {with(ControlInput{}, [](auto& i) { i.kind = K::HeldSync; }), false},
  };
  // The index is printed because the cases have no names.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(bool(validate_control_input(cases[i].first)), cases[i].second) << "case " << i;
  EXPECT_EQ(validate_control_input(scroll(5000, 0)).error(), RemoteInputError::InvalidInput);
  EXPECT_EQ(text(RemoteInputError::ReleaseFailed), "held remote input could not be fully released");
}

TEST(RemoteInputTest, PlansPositionsClicksScrollsAndKeys) {
  // The target's fields are whether y points down, the height used for flipping, and then x, y,
  // width and height.
  const InputTarget t{true, 0, 0, 0, 1920, 1080};
  auto click = plan_remote_input(pointer(K::Click, .5, .5), t, 2).value();
  EXPECT_EQ(click.main, InjectStep::pointer(StepKind::LeftDown, 960, 540, 2));
  EXPECT_EQ(click.follow_up, InjectStep::pointer(StepKind::LeftUp, 960, 540, 2));
  // Position 1.0 would be 1920, one past the last column, so it is pulled back to 1919.
  auto edge = plan_remote_input(pointer(K::MouseMove, 1.0, 1.0), t, 1).value();
  EXPECT_EQ(edge.main.x(), 1919);
  EXPECT_EQ(edge.main.y(), 1079);
  auto right =
      plan_remote_input(pointer(K::RightClick, 0, 0), InputTarget{true, 0, -100, 50, 10, 10}, 1)
          .value();
  EXPECT_EQ(right.main.kind, StepKind::RightDown);
  EXPECT_EQ(right.main.x(), -100);
  EXPECT_EQ(right.follow_up->kind, StepKind::RightUp);
  // A y axis that points up flips the position without snapping.
  auto up = plan_remote_input(pointer(K::MouseMove, .25, .25),
                              InputTarget{false, 1000, 0, 0, 100, 100}, 1)
                .value();
  EXPECT_EQ(up.main.x(), 25);
  EXPECT_EQ(up.main.y(), 925);
  EXPECT_EQ(
      plan_remote_input(pointer(K::MouseMove, .5, .5), InputTarget{true, 0, 2e6, 0, 10, 10}, 1)
          .error(),
      RemoteInputError::InvalidRegion);
  // Fractions are cut toward zero, -2.9 to -2, and a value too large for 32 bits stops at the
  // maximum instead of overflowing.
  auto wheel = plan_remote_input(scroll(-2.9, 1e12), t, 1).value().main;
  EXPECT_EQ(wheel.wheel_dx(), -2);
  EXPECT_EQ(wheel.wheel_dy(), INT32_MAX);
  auto k = plan_remote_input(key(K::KeyDown, 12, 0x100000), t, 1).value().main;
  EXPECT_EQ(k, InjectStep::key(12, true, 0x100000, 1));
  EXPECT_TRUE(k.key_press());
  EXPECT_FALSE(plan_remote_input(key(K::KeyUp, 12), t, 1).value().main.key_press());
  // x and y are not set: planning refuses such input itself and does not rely on earlier
  // validation.
  ControlInput missing;
  missing.kind = K::Click;
  EXPECT_EQ(plan_remote_input(missing, t, 1).error(), RemoteInputError::InvalidInput);
}

// Records a step before deciding whether it fails, so `posted` counts attempts and not successes.
// fail_posts is how many of the next posts are refused.
struct Recorder : InputInjector {
  std::vector<InjectStep> posted;
  int fail_posts = 0;
  InputResult post(const InjectStep& s) override {
    posted.push_back(s);
    if (fail_posts > 0) {
      --fail_posts;
      return tavro::support::err(RemoteInputError::PostFailed);
    }
    return tavro::support::Ok{};
  }
  bool supports_key(std::uint16_t code) override { return key_code_to_keysym(code).has_value(); }
  InputResult check_access() override { return tavro::support::Ok{}; }
};

TEST(RemoteInputTest, HeldInputIsTrackedAndReleasedInOrder) {
  HeldInput held;
  RemoteInput::track_held(held, InjectStep::key(40, true, 0, 1));
  RemoteInput::track_held(held, InjectStep::key(12, true, 0, 1));
  // A drag alone marks the left button as held, with its position and click count, which the
  // release repeats. The wheel step after it leaves nothing to release.
  RemoteInput::track_held(held, InjectStep::pointer(StepKind::Drag, 5, 6, 2));
  RemoteInput::track_held(held, InjectStep::wheel(1, 1, 1));
  Recorder r;
  ASSERT_TRUE(RemoteInput::release_held(r, held));
  ASSERT_EQ(r.posted.size(), 3u);
  // Keys go up before the button, and 12 before 40 although it was pressed later.
  EXPECT_EQ(r.posted[0], InjectStep::key(12, false, 0, 0));
  EXPECT_EQ(r.posted[1], InjectStep::key(40, false, 0, 0));
  EXPECT_EQ(r.posted[2], InjectStep::pointer(StepKind::LeftUp, 5, 6, 2));
  EXPECT_TRUE(held.keys.empty());
  EXPECT_EQ(held.button, HeldInput::Button::NoButton);

  r.posted.clear();
  // A successful release empties the record, so a second call posts nothing.
  ASSERT_TRUE(RemoteInput::release_held(r, held));
  EXPECT_TRUE(r.posted.empty());
}

TEST(RemoteInputTest, ReleaseRetriesOnceThenReportsWhatStaysHeld) {
  HeldInput held;
  held.keys = {3};
  Recorder once;
  once.fail_posts = 1;
  EXPECT_TRUE(RemoteInput::release_held(once, held));  // the second pass succeeds
  // One refused attempt and one that worked.
  EXPECT_EQ(once.posted.size(), 2u);

  held.keys = {3};
  held.button = HeldInput::Button::Right;
  Recorder broken;
  broken.fail_posts = 100;
  // Both passes fail. The key stays recorded as held, so that a later release can try again.
  EXPECT_EQ(RemoteInput::release_held(broken, held).error(), RemoteInputError::ReleaseFailed);
  EXPECT_EQ(held.keys.size(), 1u);
  // A key that cannot be released does not stop the attempt on the button.
  EXPECT_EQ(broken.posted.back().kind, StepKind::RightUp);
}

TEST(RemoteInputTest, KeyTableMapsThePcKeysOnly) {
  // Code 0 is a real key, so it cannot be used to mean "no key".
  EXPECT_EQ(key_code_to_keysym(0), XK_a);
  EXPECT_EQ(key_code_to_keysym(36), XK_Return);
  EXPECT_EQ(key_code_to_keysym(55), XK_Control_L);  // Command becomes Control
  EXPECT_EQ(key_code_to_keysym(126), XK_Up);
  // Unmapped codes inside the table's range and codes beyond it both give an empty result.
  for (std::uint16_t none : {52, 63, 64, 66, 102, 127, 128, 65535})
    EXPECT_FALSE(key_code_to_keysym(none)) << none;
}

}  // namespace
}  // namespace qev::capture
