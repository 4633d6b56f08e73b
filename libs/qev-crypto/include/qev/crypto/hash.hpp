#pragma once
// SHA-256, HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "qev/crypto/secret.hpp"

namespace qev::crypto {

using Digest = std::array<std::uint8_t, 32>;
using ByteView = std::span<const std::uint8_t>;

Digest sha256(ByteView data);

// SHA-256 over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  Digest finish();  // once; the state is spent afterwards

 private:
  alignas(16) std::array<std::uint8_t, 128> state_{};
};

// HMAC-SHA256 over the concatenation of `parts`; the key may have any length.
Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// HKDF-Extract; an empty salt stands for 32 zero bytes.
SecretArray<32> hkdf_extract(ByteView salt, ByteView ikm);

// HKDF-Expand into `out`; false (and `out` zeroed) when out is longer than 255 * 32 bytes.
bool hkdf_expand(const SecretArray<32>& prk, ByteView info, std::span<std::uint8_t> out);

// Constant-time comparison of two 32-byte strings.
bool equal_constant_time(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);
// Constant-time comparison of two byte strings: false for different lengths
// (a length is no secret), otherwise every byte is compared.
bool equal_constant_time(ByteView a, ByteView b);

}  // namespace qev::crypto
