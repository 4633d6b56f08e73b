#include "qev/proto/uuid.hpp"

namespace qev::proto {

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 digits, optionally with hyphens at the standard places.
std::optional<Uuid> parse_digits(std::string_view t, bool hyphenated) {
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (t[pos] != '-') return std::nullopt;
      ++pos;
    }
    int hi = hex_digit(t[pos]), lo = hex_digit(t[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return u;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view t) {
  switch (t.size()) {
    case 32:
      return parse_digits(t, false);
    case 36:
      return parse_digits(t, true);
    case 38:
      if (t.front() != '{' || t.back() != '}') return std::nullopt;
      return parse_digits(t.substr(1, 36), true);
    case 45:
      // Only the digits may come in either case; the prefix is matched exactly.
      if (!t.starts_with("urn:uuid:")) return std::nullopt;
      return parse_digits(t.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0xF];
  }
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b != 0) return false;
  return true;
}

}  // namespace qev::proto
