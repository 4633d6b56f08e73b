#pragma once
// Small helpers shared by the crypto tests.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavro/support/encoding.hpp"

namespace qev::crypto::test {

// An invite code and an Ovidra seed id, as the statements sign them.
inline constexpr std::string_view kInviteCode = "ABCDEFGHJKLMNPQRSTUV";
inline constexpr std::string_view kOvidraSeed = "a1_0123456789abcdef0123456789abcdef";

inline std::vector<std::uint8_t> hex(std::string_view text) {
  auto bytes = tavro::support::hex_decode(text);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto bytes = hex(text);
  for (std::size_t i = 0; i < N && i < bytes.size(); ++i) out[i] = bytes[i];
  return out;
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  return tavro::support::hex_encode(bytes);
}

// A counting pattern 0, 1, 2, ... offset by `start`.
template <std::size_t N>
std::array<std::uint8_t, N> pattern(std::uint8_t start) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// The error of a failed result, nothing for a success.
template <class R>
auto error_of(const R& r) -> std::optional<std::decay_t<decltype(r.error())>> {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace qev::crypto::test
