/*
 * Draws the status icon in memory, works out the knock animation's frames and decides when a
 * redraw is due. render_icon samples the symbol per pixel, and render_knock_frames calls it once
 * for each keyframe. follow is the only function here that changes state, and the caller guards
 * that state.
 */
#include "qev/app/surface/tray_icon.hpp"

#include <cmath>
#include <numbers>

namespace qev::app::surface::tray {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};
// The names follow the theme and not the shade: the dark theme's base is nearly white, the light
// theme's nearly black.
constexpr Rgb kDarkBase{241, 238, 230};
constexpr Rgb kDarkAccent{180, 122, 219};
constexpr Rgb kLightBase{26, 25, 23};
constexpr Rgb kLightAccent{157, 91, 201};

// About 23.9 units. With the offset of 70 in render_icon, 36 pixels cover 70 to 930 of the design
// square.
constexpr double kUnit = 860.0 / 36.0;  // design units per pixel

double wrap360(double deg) {
  // fmod keeps the sign of its input, so -30 stays -30 here and becomes 330 below.
  double d = std::fmod(deg, 360.0);
  return d < 0 ? d + 360.0 : d;
}

// The two arcs and their round ends, in the 1000-unit design square.
bool on_symbol(double x, double y) {
  const double dx = x - 500;
  const double dy = y - 500;
  const double r = std::sqrt(dx * dx + dy * dy);
  const double phi = wrap360(std::atan2(dy, dx) * 180.0 / std::numbers::pi);
  // The arcs lie between radius 215 and 355. Subtracting the start angle before wrapping lets one
  // comparison handle the arc that crosses 0 degrees: for phi = 10, 10 - 335.32 wraps to 34.68,
  // which is within the sweep of 139.35.
  if (std::abs(r - 285) <= 70) {
    if (wrap360(phi - 155.32313682966296) <= 139.35372634067411) return true;
    if (wrap360(phi - 335.32313682966293) <= 139.35372634067414) return true;
  }
  constexpr std::array<std::pair<double, double>, 4> ends{
      {{241, 619}, {619, 241}, {759, 381}, {381, 759}}};
  for (const auto& [ex, ey] : ends)
    if ((x - ex) * (x - ex) + (y - ey) * (y - ey) <= 70.0 * 70.0) return true;
  return false;
}

}  // namespace

// Only the value "1" forces the light theme. Otherwise the desktop decides, and an unknown
// preference counts as dark.
TrayTheme light_theme(const media::EnvSource& env, std::optional<bool> desktop_light) {
  if (auto forced = env.lookup("QEV_TRAY_LIGHT"); forced && *forced == "1") return TrayTheme::Light;
  return desktop_light.value_or(false) ? TrayTheme::Light : TrayTheme::Dark;
}

IconImage render_icon(bool active, TrayTheme theme, double angle_degrees, double scale) {
  const Rgb base = theme == TrayTheme::Light ? kLightBase : kDarkBase;
  const Rgb accent = active ? (theme == TrayTheme::Light ? kLightAccent : kDarkAccent) : base;
  const double theta = angle_degrees * std::numbers::pi / 180.0;
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  IconImage image;
  if (!active) image.installed = kInstalledIcon;
  image.rgba.assign(std::size_t{kIconSide} * kIconSide * 4, 0);
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      unsigned count = 0;
      bool dot = false;
      for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
          // Four by four samples per pixel, at 0.125, 0.375, 0.625 and 0.875 along each side,
          // measured from the centre of the design.
          const double sx = (x + (b + 0.5) * 0.25) * kUnit + 70 - 500;
          const double sy = (y + (a + 0.5) * 0.25) * kUnit + 70 - 500;
          // The dot is round, so it is tested without rotation. At scale 1.2 it reaches radius
          // 138, well short of the arcs at 215, so no pixel touches both and one colour per pixel
          // is enough.
          if (std::sqrt(sx * sx + sy * sy) <= 115 * scale) {
            ++count;
            dot = true;
            continue;
          }
          // The sample is turned back by the angle and looked up in the unturned symbol, which has
          // the same effect as turning the symbol forward.
          if (on_symbol(500 + c * sx + s * sy, 500 + c * sy - s * sx)) ++count;
        }
      }
      if (count == 0) continue;
      const Rgb colour = dot ? accent : base;
      std::uint8_t* p = &image.rgba[(std::size_t{y} * kIconSide + x) * 4];
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
      // Coverage becomes alpha: 16 hits give 255, 8 give 127. The colour bytes are not multiplied
      // by it.
      p[3] = static_cast<std::uint8_t>(count * 255 / 16);
    }
  }
  return image;
}

// Interpolates linearly within the first segment whose upper bound lies above t. For t = 5 that is
// 1.0 + 5 * 0.2 / 12, about 1.083.
double dot_scale(double t) {
  struct Segment {
    double below, ts, vs, te, ve;
  };
  constexpr Segment segments[] = {{13, 0, 1.0, 12, 1.2},
                                  {25, 12, 1.2, 24, 1.0},
                                  {47, 24, 1.0, 46, 1.2},
                                  {59, 46, 1.2, 58, 1.0},
                                  {100.0000001, 58, 1.0, 100, 1.0}};
  for (const auto& g : segments) {
    if (t < g.below) return g.vs + (t - g.ts) * (g.ve - g.vs) / (g.te - g.ts);
  }
  return 1.0;
}

std::vector<Keyframe> knock_keyframes() {
  constexpr double times[12] = {0, 5, 10, 15, 20, 24, 34, 39, 44, 49, 54, 58};
  constexpr double angles[12] = {0, 14, -12, 9, -5, 0, 0, 14, -12, 9, -5, 0};
  std::vector<Keyframe> frames;
  for (int i = 0; i < 12; ++i) {
    const double next = i + 1 < 12 ? times[i + 1] : 100;
    // Times are hundredths of a round and 22 ms each: the first frame lasts 5 * 22 = 110 ms, the
    // last (100 - 58) * 22 = 924 ms, a whole round 2200 ms.
    frames.push_back(Keyframe{angles[i], dot_scale(times[i]),
                              static_cast<std::uint64_t>(std::llround((next - times[i]) * 22))});
  }
  return frames;
}

std::vector<std::pair<IconImage, std::uint64_t>> render_knock_frames(
    const std::vector<Keyframe>& frames, TrayTheme theme) {
  std::vector<std::pair<IconImage, std::uint64_t>> out;
  out.reserve(frames.size());
  for (const auto& f : frames)
    out.emplace_back(render_icon(true, theme, f.angle, f.scale), f.duration_ms);
  return out;
}

std::optional<Redraw> follow(SyncState& state, std::uint64_t revision, bool active, bool incoming,
                             TrayTheme theme) {
  // An equal revision still goes through; after revision 7, only 6 and below are dropped.
  if (revision < state.last_revision) return std::nullopt;  // an older snapshot never redraws
  state.last_revision = revision;
  const auto t = static_cast<std::uint8_t>(theme);
  // A stored theme of 255 matches any theme, so it causes no redraw by itself.
  const bool unchanged = active == state.active && incoming == state.incoming &&
                         (state.theme == 255 || state.theme == t);
  state.active = active;
  state.incoming = incoming;
  state.theme = t;
  if (unchanged) return std::nullopt;
  // An incoming call draws the accent even while offline. When it ends, the change gives a redraw
  // without animation, and that redraw's new generation stops the running one.
  return Redraw{active || incoming, incoming};
}

}  // namespace qev::app::surface::tray
