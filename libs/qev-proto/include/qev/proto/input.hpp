#pragma once
// Remote-input frames: one controller event per data-channel message, and the
// held-input record with which both ends follow buttons and keys held down.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/error.hpp"
#include "tavro/support/result.hpp"

namespace qev::proto {

inline constexpr std::size_t INPUT_FRAME_LIMIT = 1024;
inline constexpr std::size_t INPUT_NESTING_LIMIT = 16;
inline constexpr double SCROLL_LIMIT = 4096.0;
inline constexpr std::uint16_t KEY_CODE_LIMIT = 128;
inline constexpr std::uint64_t INPUT_FLAGS_MASK = 0xBF0000;
inline constexpr std::size_t MAX_HELD_KEYS = 64;

enum class ControlInputKind : std::uint8_t {
  MouseMove = 0,
  MouseDown = 1,
  MouseUp = 2,
  MouseDrag = 3,
  Click = 4,
  RightClick = 5,
  Scroll = 6,
  KeyDown = 7,
  KeyUp = 8,
  HeldSync = 9,
};
// "mouseMove", "mouseDown", ..., "heldSync".
std::string_view text(ControlInputKind k);
std::optional<ControlInputKind> parse_control_input_kind(std::string_view text);

struct ControlInput {
  ControlInputKind kind = ControlInputKind::MouseMove;
  std::optional<double> x;  // 0..1 on the shared surface
  std::optional<double> y;
  std::optional<std::uint8_t> clickCount;
  std::optional<double> scrollDx;
  std::optional<double> scrollDy;
  std::optional<std::uint16_t> keyCode;  // macOS virtual key code
  std::optional<std::uint64_t> flags;    // macOS modifier flag layout
  std::optional<std::vector<std::uint16_t>> heldKeys;
  std::optional<bool> primaryButtonDown;

  bool operator==(const ControlInput&) const = default;

  // InvalidField "input" when the event breaks its kind's field set.
  Result<void, ProtocolError> validate() const;
  // The page-side form (a command argument): one parsed JSON value, object or
  // array form, with the reader's messages for such values; no content check.
  static Result<ControlInput, JsonReadError> read_json_value(std::string_view text);
};

struct ControlInputFrame {
  std::uint32_t shareId = 0;
  std::uint64_t generation = 0;  // never 0
  std::uint64_t sequence = 0;    // never 0
  ControlInput input;

  bool operator==(const ControlInputFrame&) const = default;

  Result<std::string, ProtocolError> encode() const;
  static Result<ControlInputFrame, ProtocolError> decode(std::string_view bytes);
  // The reading step alone: JSON form and integer widths, nothing more.
  static Result<ControlInputFrame, JsonReadError> read_json(std::string_view text);
};

// Which primary button and keys one direction of input holds down.
struct HeldInputState {
  std::set<std::uint16_t> held;
  bool primary = false;

  // True when the event is valid and consistent with the state; only then
  // is the state updated. A heldSync only reports agreement, never repairs.
  bool apply(const ControlInput& input);
};

}  // namespace qev::proto
