#pragma once
// The text names of an enumeration whose values run 0, 1, ... N-1: one table
// gives both directions, so the name of a value and the value of a name can
// never drift apart. The table is also a plain array of the names in value
// order (for readers that take the list of names).
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavro::support {

template <class E, std::size_t N>
struct EnumNames : std::array<std::string_view, N> {
  // The name of `value`; `fallback` for a value outside the table.
  constexpr std::string_view text(E value, std::string_view fallback = {}) const {
    const auto i = static_cast<std::size_t>(value);
    return i < N ? (*this)[i] : fallback;
  }
  // The value named exactly `name` (case-sensitive), or nothing.
  constexpr std::optional<E> parse(std::string_view name) const {
    for (std::size_t i = 0; i < N; ++i)
      if ((*this)[i] == name) return static_cast<E>(i);
    return std::nullopt;
  }
};

}  // namespace tavro::support
