#pragma once
// Remote input: a controller's events checked again, planned into injection
// steps at desktop coordinates, the keys and button remote control holds down
// and their release, and the key table of the controlling side.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

#include "qev/proto/input.hpp"
#include "tavro/support/result.hpp"

namespace qev::capture {

enum class RemoteInputError : std::uint8_t {
  NotAuthorized = 0,
  AccessDenied = 1,
  InvalidInput = 2,
  InvalidRegion = 3,
  InvalidScope = 4,
  PostFailed = 5,
  DevicesDisabled = 6,
  ReleaseFailed = 7,
};
// "remote control is no longer authorized", ...
std::string_view text(RemoteInputError e);

using InputResult = tavro::support::Result<void, RemoteInputError>;

// Modifier bits the controller may send with a key (macOS layout, the
// numeric-keypad bit 0x200000 included): the wire's own mask, so that a key
// the session accepted is never refused here (a refusal ends the control).
inline constexpr std::uint32_t kKeyFlagsMask = proto::INPUT_FLAGS_MASK;

InputResult validate_control_input(const proto::ControlInput& input);

struct InputTarget {
  bool top_left = true;  // y grows downwards; positions snap to whole pixels
  double screen_height = 0;
  double x = 0, y = 0, width = 0, height = 0;
};

enum class StepKind : std::uint32_t {
  Move = 0,
  LeftDown = 1,
  LeftUp = 2,
  Drag = 3,
  RightDown = 4,
  RightUp = 5,
  Wheel = 6,
  Key = 7,
};

// Pointer kinds: a, b = desktop x, y. Wheel: a = horizontal delta in the low
// 32 bits and vertical in the high 32 (both signed), b = 0. Key: a = modifier
// flags, b = key code plus kKeyPress for a press.
struct InjectStep {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  StepKind kind = StepKind::Move;
  std::uint32_t value = 0;

  static InjectStep pointer(StepKind kind, double x, double y, std::uint32_t value);
  static InjectStep wheel(std::int32_t dx, std::int32_t dy, std::uint32_t value);
  static InjectStep key(std::uint16_t code, bool press, std::uint32_t flags, std::uint32_t value);
  double x() const;
  double y() const;
  std::int32_t wheel_dx() const { return static_cast<std::int32_t>(a & 0xffffffffu); }
  std::int32_t wheel_dy() const { return static_cast<std::int32_t>(a >> 32); }
  std::uint16_t key_code() const { return static_cast<std::uint16_t>(b & 0xffff); }
  bool key_press() const { return (b & kKeyPress) != 0; }
  static constexpr std::uint64_t kKeyPress = 65536;
  bool operator==(const InjectStep&) const = default;
};

struct InjectPlan {
  InjectStep main;
  std::optional<InjectStep> follow_up;
};

tavro::support::Result<InjectPlan, RemoteInputError> plan_remote_input(
    const proto::ControlInput& input, const InputTarget& target, std::uint32_t value);

struct HeldInput {
  enum class Button : std::uint8_t { NoButton, Left, Right };
  std::set<std::uint16_t> keys;
  Button button = Button::NoButton;
  double button_x = 0;
  double button_y = 0;
  std::uint8_t button_value = 0;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual InputResult post(const InjectStep& step) = 0;
  virtual bool supports_key(std::uint16_t key_code) = 0;
  virtual InputResult check_access() = 0;
};

struct RemoteInput {
  static void track_held(HeldInput& held, const InjectStep& step);
  // Releases held keys (ascending) and the held button; ReleaseFailed when
  // something stays held after a second pass.
  static InputResult release_held(InputInjector& injector, HeldInput& held);
};

// The X keysym of a controller key code (macOS virtual key numbers 0..126);
// nothing for codes without a key here.
std::optional<std::uint32_t> key_code_to_keysym(std::uint16_t key_code);

}  // namespace qev::capture
