#include "qev/proto/uuid.hpp"

#include "tavro/support/encoding.hpp"
#include "tavro/support/random.hpp"

namespace qev::proto {

namespace {
using tavro::support::hex_digit_value;

// 32 digits, optionally with hyphens at the standard places.
std::optional<Uuid> parse_digits(std::string_view t, bool hyphenated) {
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (t[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_digit_value(t[pos]), lo = hex_digit_value(t[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return u;
}
}  // namespace

Uuid Uuid::random_v4() {
  Uuid u;
  tavro::support::random_fill(u.bytes);
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  switch (t.size()) {
    case 32:
      return parse_digits(t, false);
    case 36:
      return parse_digits(t, true);
    case 38:
      if (t.front() != '{' || t.back() != '}') return std::nullopt;
      return parse_digits(t.substr(1, 36), true);
    case 45: {
      // The prefix, like the digits, in either case (the standard text forms).
      static constexpr std::string_view kPrefix = "urn:uuid:";
      for (std::size_t i = 0; i < kPrefix.size(); ++i) {
        char c = t[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return std::nullopt;
      }
      return parse_digits(t.substr(kPrefix.size()), true);
    }
    default:
      return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    tavro::support::append_hex_byte(s, bytes[i]);
  }
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace qev::proto
