#pragma once
// Window geometry rules: which sizes are worth saving, and bringing a stored
// rectangle back onto a monitor's work area.
#include <optional>
#include <string>

#include "tavro/support/size_map.hpp"

namespace tavro::support {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// Finite and greater than zero.
bool is_valid_size_value(double v);

// Stores the size unless it is invalid or within 2.0 of a valid stored one;
// true when the map changed.
bool record_size(SizeMap& map, const std::string& name, double width, double height);

// Nothing when the window may stay (inside the area grown by `margin`, or the
// input is unusable); else a rectangle that fits the area.
std::optional<Rect> clamp_window_rect(const Rect& window, const Rect& area, double margin);

}  // namespace tavro::support
