#pragma once
// Sealing with a given nonce: for the golden tests that pin the format.
#include <span>

#include "qev/crypto/room.hpp"

namespace qev::crypto {

class SealedTextAccess {
 public:
  static Result<SealedText, SealError> seal_with_nonce(
      std::string_view plaintext, const SecretArray<32>& seal_key, ByteView associated_data,
      std::span<const std::uint8_t, kSealNonceBytes> nonce);
};

}  // namespace qev::crypto
