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

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tavro::support
