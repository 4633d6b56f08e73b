#pragma once
// Invite codes for tests: a fixed valid code and a helper that appends the
// right check symbol to any 19-symbol payload.
#include <array>
#include <string>
#include <string_view>

#include "qev/core/invite.hpp"

namespace qev::core::test {

inline constexpr std::string_view kValidCode = "K7PQ2MXRBT4WNZ9CHD66";
inline constexpr std::string_view kValidGrouped = "K7PQ-2MXR-BT4W-NZ9C-HD66";

inline std::string with_check(std::string_view payload) {
  std::array<std::uint8_t, 19> values{};
  for (std::size_t i = 0; i < 19; ++i)
    values[i] = static_cast<std::uint8_t>(kInviteAlphabet.find(payload[i]));
  std::string code(payload.substr(0, 19));
  code.push_back(kInviteAlphabet[invite_check_symbol(values)]);
  return code;
}

}  // namespace qev::core::test
