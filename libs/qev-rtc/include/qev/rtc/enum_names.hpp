#pragma once
// One table per enumeration gives both directions of its text form, so text()
// and parse() cannot drift apart.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace qev::rtc {

template <class E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

template <class E, std::size_t N>
constexpr std::string_view name_in(const NameTable<E, N>& table, E value) {
  for (const auto& [v, name] : table)
    if (v == value) return name;
  return "unknown";
}

template <class E, std::size_t N>
constexpr std::optional<E> parse_in(const NameTable<E, N>& table, std::string_view name) {
  for (const auto& [v, n] : table)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace qev::rtc
