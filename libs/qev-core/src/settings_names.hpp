#pragma once
// JSON names of the settings enumerations, in value order.
#include <array>
#include <string_view>

#include "qev/core/settings.hpp"
#include "tavro/support/enum_names.hpp"

namespace qev::core::impl {

// Top-level members of the settings document, in written order.
inline constexpr std::array<std::string_view, 12> kSettingsMembers = {
    "version", "signaling", "ice",  "share", "updates", "devices",
    "media",   "curtain",   "pill", "files", "profile", "calendar"};

inline constexpr tavro::support::EnumNames<ShareQuality, 2> kShareQualityNames{{"detail", "motion"}};
inline constexpr tavro::support::EnumNames<CameraBackgroundStyle, 8> kCameraBackgroundStyleNames{{
    "none", "softBlur", "ovidra", "fjord", "lyng", "paper", "arcticNight", "cabinGlow"}};
inline constexpr tavro::support::EnumNames<PillOrientation, 2> kPillOrientationNames{{"horizontal", "vertical"}};

}  // namespace qev::core::impl
