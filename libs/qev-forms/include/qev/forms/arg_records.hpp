#pragma once
// The small records that the pages pass as command arguments.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/curtain_list.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/proto/input.hpp"
#include "tavro/support/result.hpp"

namespace qev::forms {

using core::AppIdentity;
using proto::ControlInput;

// A size in pixels (also written by the snapshot).
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// One rectangle of the call window's hit area as the page reports it.
struct PillRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double radius = 0;
  bool capsule = false;
  bool operator==(const PillRect&) const = default;
};

// A point on the shared surface as fractions of its width and height.
struct NormPoint {
  float x = 0;
  float y = 0;
  bool operator==(const NormPoint&) const = default;
};

// The role of a frame subscription: a camera or screen, of a peer or our own.
struct FrameRole {
  FrameKind kind = FrameKind::Camera;
  std::optional<std::string> peerId;
  bool operator==(const FrameRole&) const = default;
};

inline constexpr std::string_view kInvalidStrokePosition = "Ungültige Zeichenposition.";

// True when both coordinates are finite and within [0, 1].
bool on_surface(NormPoint point);

// The 16-bit form of a stroke's points for the annotation packet: each
// coordinate round(c * 65535), halves away from zero. The first point off the
// surface refuses the whole stroke with kInvalidStrokePosition.
tavro::support::Result<std::vector<std::array<std::uint16_t, 2>>, std::string> quantise_stroke(
    std::span<const NormPoint> points);

}  // namespace qev::forms
