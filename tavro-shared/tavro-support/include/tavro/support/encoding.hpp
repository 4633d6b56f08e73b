#pragma once
// Strict text codecs for keys, ids and tokens. Decoders refuse every
// non-canonical input (wrong padding, stray characters, non-zero spare bits),
// so one byte string has exactly one accepted text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::support {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 section 5, without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

// RFC 4648 section 4, with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 section 6 alphabet (A-Z, 2-7), most significant bits first, no padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base32_decode(std::string_view text);

// Lower-case hexadecimal; the decoder takes both cases.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> hex_decode(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two lower-case hexadecimal digits of `byte`.
inline void append_hex_byte(std::string& out, std::uint8_t byte) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tavro::support
