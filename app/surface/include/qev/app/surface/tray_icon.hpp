#pragma once
// The status icon's pure side: the 36 × 36 picture drawn from its state and
// theme, the knock animation's frames, the menu, and the sync rule that
// decides when a snapshot redraws the icon.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "qev/media/device_gate.hpp"

namespace qev::app::surface::tray {

inline constexpr std::string_view kTarget = "qev_app::surface::tray";
inline constexpr std::string_view kIconId = "qev-status";
inline constexpr std::uint32_t kIconSide = 36;
// The application's icon in the desktop's icon theme (the package installs
// it); it stands for the idle picture wherever the theme has it.
inline constexpr std::string_view kInstalledIcon = "qev";

enum class TrayTheme : std::uint8_t { Dark = 1, Light = 2 };

// RGBA, straight alpha, rows top to bottom.
struct IconImage {
  std::uint32_t width = kIconSide;
  std::uint32_t height = kIconSide;
  std::vector<std::uint8_t> rgba;
  // The theme's icon that may be shown instead, if any.
  std::string_view installed;
};

// Light when QEV_TRAY_LIGHT is exactly "1"; else the desktop's answer
// (light when it prefers a light look), Dark when it gives none.
TrayTheme light_theme(const media::EnvSource& env, std::optional<bool> desktop_light);

IconImage render_icon(bool active, TrayTheme theme, double angle_degrees, double scale);

struct Keyframe {
  double angle = 0;  // degrees
  double scale = 1;  // of the dot
  std::uint64_t duration_ms = 0;
};
// The dot's scale at `t` percent of the cycle.
double dot_scale(double t);
std::vector<Keyframe> knock_keyframes();
std::vector<std::pair<IconImage, std::uint64_t>> render_knock_frames(
    const std::vector<Keyframe>& frames, TrayTheme theme);

// The menu in order; an empty id is a separator.
struct MenuEntry {
  std::string_view id;
  std::string_view label;
};
inline constexpr std::array<MenuEntry, 6> kMenu{{
    {"qev-open", "Qev öffnen"},
    {"qev-start", "Gespräch starten"},
    {"", ""},
    {"qev-settings", "Einstellungen …"},
    {"", ""},
    {"qev-quit", "Qev beenden"},
}};

// What the icon followed at the last sync.
struct SyncState {
  std::uint64_t last_revision = 0;
  std::uint8_t theme = 255;  // 255: still the picture drawn at set-up
  bool active = false;
  bool incoming = false;
};
struct Redraw {
  bool active = false;   // drawn with the accent dot (a call or a knock)
  bool animate = false;  // a knock is waiting
};
// The sync rule: nothing for an older snapshot or unchanged inputs.
std::optional<Redraw> follow(SyncState& state, std::uint64_t revision, bool active, bool incoming,
                             TrayTheme theme);

}  // namespace qev::app::surface::tray
