#pragma once
// JSON names of the settings enumerations, in value order.
#include <array>
#include <optional>
#include <string_view>

namespace qev::core::impl {

// Top-level members of the settings document, in written order.
inline constexpr std::array<std::string_view, 12> kSettingsMembers = {
    "version", "signaling", "ice",  "share", "updates", "devices",
    "media",   "curtain",   "pill", "files", "profile", "calendar"};

inline constexpr std::array<std::string_view, 2> kShareQualityNames = {"detail", "motion"};
inline constexpr std::array<std::string_view, 8> kCameraBackgroundStyleNames = {
    "none", "softBlur", "ovidra", "fjord", "lyng", "paper", "arcticNight", "cabinGlow"};
inline constexpr std::array<std::string_view, 2> kPillOrientationNames = {"horizontal",
                                                                          "vertical"};

template <class E, std::size_t N>
std::optional<E> enum_from_name(const std::array<std::string_view, N>& names,
                                std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace qev::core::impl
