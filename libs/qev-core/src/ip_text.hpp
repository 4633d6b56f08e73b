#pragma once
// Address forms shared by the scrubber, the ICE authority test and the signaling URL rule.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qev::core::impl {

// Four decimal numbers 0-255 joined by ".", no leading zeros.
bool is_ipv4_text(std::string_view text);
// An IPv6 address in its textual forms (no zone suffix); its 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view text);
inline bool is_ipv6_text(std::string_view text) { return parse_ipv6_text(text).has_value(); }

}  // namespace qev::core::impl
