#pragma once
// HPKE (RFC 9180), base mode only, with the one suite the door exchange uses:
// DHKEM(X25519, HKDF-SHA256), HKDF-SHA256 and ChaCha20-Poly1305, one message
// per context (sequence number 0).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "qev/crypto/hash.hpp"
#include "qev/crypto/secret.hpp"

namespace qev::crypto::hpke {

using PublicKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kTagBytes = 16;

struct KeyPair {
  SecretArray<32> private_key;
  PublicKey public_key{};
};

// DeriveKeyPair of the KEM (RFC 9180 section 7.1.3) from input keying material.
KeyPair derive_key_pair(ByteView ikm);

// What the key schedule yields for one context.
struct Context {
  SecretArray<32> key;
  SecretArray<12> base_nonce;
  SecretArray<32> exporter_secret;
};

struct SenderContext {
  PublicKey enc{};
  Context context;
};

// SetupBaseS with the ephemeral key derived from `ikm_e`. Nothing when the
// Diffie-Hellman result is all zeros (a recipient key of small order).
std::optional<SenderContext> setup_base_s(const PublicKey& recipient, ByteView info, ByteView ikm_e);

// SetupBaseR. Nothing when the Diffie-Hellman result is all zeros.
std::optional<Context> setup_base_r(const PublicKey& enc, const SecretArray<32>& recipient_private,
                                    ByteView info);

// Seal and Open of the first message of a context: ciphertext followed by the tag.
std::vector<std::uint8_t> seal(const Context& context, ByteView aad, ByteView plaintext);
std::optional<SecretBytes> open(const Context& context, ByteView aad, ByteView ciphertext);

}  // namespace qev::crypto::hpke
