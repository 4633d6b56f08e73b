#pragma once
// SHA-256 over a sequence of byte parts, for the identifier derivations.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace qev::core::impl {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts);

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qev::core::impl
