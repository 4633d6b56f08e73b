#pragma once
// The door exchange: a knocker's offer is sealed with HPKE to a fresh X25519
// key of the door's owner and signed; the owner's challenge carries that key,
// a bind tag proving knowledge of the room secret, and a signature.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qev/crypto/errors.hpp"
#include "qev/crypto/hash.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/crypto/secret.hpp"

namespace qev::crypto {

inline constexpr std::size_t kDoorValueBytes = 32;
inline constexpr std::size_t kMinDoorCiphertext = 16;
inline constexpr std::size_t kMaxDoorCiphertext = 512;
inline constexpr std::size_t kMaxDoorPlaintext = kMaxDoorCiphertext - 16;

using DoorPublicKey = std::array<std::uint8_t, kDoorValueBytes>;

// The X25519 key of one door attempt; used once to open that attempt's offer.
class DoorKeyPair {
 public:
  static Result<DoorKeyPair, DoorSealError> generate();
  // DeriveKeyPair of the HPKE KEM from the given input keying material.
  static DoorKeyPair derive(ByteView ikm);

  DoorKeyPair(DoorKeyPair&&) noexcept = default;
  DoorKeyPair& operator=(DoorKeyPair&&) noexcept = default;
  DoorKeyPair(const DoorKeyPair&) = delete;
  DoorKeyPair& operator=(const DoorKeyPair&) = delete;
  ~DoorKeyPair() { wipe(); }

  const DoorPublicKey& public_key() const { return public_key_; }
  // Overwrites the private key with zeros; the pair then opens no offer.
  // Runs on every pair that is discarded.
  void wipe() noexcept { private_key_.clear(); }

 private:
  friend Result<SecretBytes, DoorSealError> open_door_offer_payload(const DoorKeyPair&, ByteView,
                                                                    ByteView, ByteView);
  DoorKeyPair(SecretArray<32> private_key, const DoorPublicKey& public_key)
      : private_key_(std::move(private_key)), public_key_(public_key) {}
  SecretArray<32> private_key_;
  DoorPublicKey public_key_{};
};

struct SealedDoorOffer {
  DoorPublicKey enc{};
  std::vector<std::uint8_t> ciphertext;  // ciphertext followed by the 16-byte tag
};

// Seals an offer of at most 496 bytes (larger ones could never be opened:
// SealFailed) to the recipient's door key, bound to the attempt nonce.
Result<SealedDoorOffer, DoorSealError> seal_door_offer_payload(const DoorPublicKey& recipient,
                                                               ByteView attempt_nonce,
                                                               ByteView plaintext);
// BadLength for a ciphertext outside 16 to 512 bytes, before any key work.
Result<SecretBytes, DoorSealError> open_door_offer_payload(const DoorKeyPair& pair,
                                                           ByteView attempt_nonce, ByteView enc,
                                                           ByteView ciphertext);

Result<SignatureText, DoorError> sign_door_offer(const IdentityKey& key, std::string_view room_id,
                                                 std::string_view sender_id,
                                                 std::string_view recipient_id,
                                                 ByteView attempt_nonce, ByteView enc,
                                                 ByteView ciphertext);
Result<void, DoorError> verify_door_offer(const PublicKeyHandle& signer, std::string_view room_id,
                                          std::string_view sender_id,
                                          std::string_view recipient_id, ByteView attempt_nonce,
                                          ByteView enc, ByteView ciphertext,
                                          std::string_view signature_text);

struct SignedDoorChallenge {
  std::array<std::uint8_t, 32> bind_tag{};
  SignatureText signature;
};

Result<SignedDoorChallenge, DoorError> sign_door_challenge(
    const IdentityKey& key, const SecretArray<32>& bind_key, std::string_view room_id,
    std::string_view sender_id, std::string_view recipient_id, ByteView attempt_nonce,
    ByteView recipient_public_key);
Result<void, DoorError> verify_door_challenge(
    const PublicKeyHandle& signer, const SecretArray<32>& bind_key, std::string_view room_id,
    std::string_view sender_id, std::string_view recipient_id, ByteView attempt_nonce,
    ByteView recipient_public_key, ByteView bind_tag, std::string_view signature_text);

}  // namespace qev::crypto

template <>
struct fmt::formatter<qev::crypto::DoorKeyPair> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::crypto::DoorKeyPair&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::crypto::kRedactedKey, ctx);
  }
};
