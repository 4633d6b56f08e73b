#include <algorithm>
#include <cmath>

#include "qev/forms/arg_records.hpp"

namespace qev::forms {

bool on_surface(NormPoint point) {
  auto ok = [](float c) { return std::isfinite(c) && c >= 0.0f && c <= 1.0f; };
  return ok(point.x) && ok(point.y);
}

tavro::support::Result<std::vector<std::array<std::uint16_t, 2>>, std::string> quantise_stroke(
    std::span<const NormPoint> points) {
  auto quantise = [](float c) {
    const double v = std::round(static_cast<double>(c) * 65535.0);  // halves away from zero
    return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
  };
  std::vector<std::array<std::uint16_t, 2>> out;
  out.reserve(points.size());
  for (const NormPoint& p : points) {
    if (!on_surface(p)) return tavro::support::err(std::string(kInvalidStrokePosition));
    out.push_back({quantise(p.x), quantise(p.y)});
  }
  return out;
}

}  // namespace qev::forms
