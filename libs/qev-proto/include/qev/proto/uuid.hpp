#pragma once
// The 128-bit identifiers of rounds, chat messages, transfers and control
// requests: written as 36 lower-case hyphenated characters, read from any
// standard text form.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qev::proto {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated (36), 32 digits, braced (38) or "urn:uuid:" (45); digits and
  // prefix in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A new random version-4 identifier.
  static Uuid random_v4();
  // 8-4-4-4-12 lower-case hexadecimal digits.
  std::string to_string() const;
  bool is_nil() const;

  auto operator<=>(const Uuid&) const = default;
};

}  // namespace qev::proto
