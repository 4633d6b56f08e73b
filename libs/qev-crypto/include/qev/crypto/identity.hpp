#pragma once
// Identity keys (Ed25519), the text form of signatures, and verification with
// the key kinds told apart.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qev/core/ids.hpp"
#include "qev/crypto/errors.hpp"
#include "qev/crypto/hash.hpp"
#include "qev/crypto/secret.hpp"
#include "tavro/support/result.hpp"

namespace qev::crypto {

using core::ParticipantId;
using core::PublicKeyHandle;
using tavro::support::Result;
using Signature = std::array<std::uint8_t, 64>;

// A signature as 88 characters of padded standard base64.
class SignatureText {
 public:
  static SignatureText encode(std::span<const std::uint8_t, 64> signature);

  const std::string& str() const { return text_; }
  std::string_view view() const { return text_; }
  bool operator==(const SignatureText&) const = default;

 private:
  explicit SignatureText(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The 64 bytes of a canonical signature text; BadSignatureText otherwise.
Result<Signature, SignatureError> parse_signature_text(std::string_view text);

// A participant's Ed25519 key. Move-only: the secret half lives in one place
// and is wiped when the key is released.
class IdentityKey {
 public:
  // From the system's random source; a failing source ends the process.
  static IdentityKey generate();
  static IdentityKey from_seed(std::span<const std::uint8_t, 32> seed);
  // 44 characters of padded standard base64 of the seed; BadKey otherwise.
  static Result<IdentityKey, SignatureError> from_seed_text(std::string_view text);

  IdentityKey(IdentityKey&&) = default;
  IdentityKey& operator=(IdentityKey&&) = default;
  IdentityKey(const IdentityKey&) = delete;
  IdentityKey& operator=(const IdentityKey&) = delete;

  const PublicKeyHandle& public_key() const { return public_; }
  // The participant id derived from the public key (always 32 characters).
  const ParticipantId& participant_id() const { return id_; }

  // Pure Ed25519 over the statement bytes.
  Signature sign(ByteView statement) const;
  // The seed text, for storing a long-term identity in the secret store.
  SecretString seed_text() const;

 private:
  IdentityKey(SecretArray<64> secret, PublicKeyHandle handle);
  SecretArray<64> secret_;  // seed followed by the public key
  PublicKeyHandle public_;
  ParticipantId id_;
};

// What 32 bytes are as an Ed25519 public key.
enum class PointForm : std::uint8_t {
  Valid,       // a canonical encoding of a point outside the small subgroup
  NotPoint,    // not a canonical encoding of a curve point (RFC 8032 decoding fails)
  SmallOrder,  // a point of order 1, 2, 4 or 8
};
PointForm check_ed25519_point(std::span<const std::uint8_t, 32> key);

// Strict verification of a signature by the key of a handle text. A handle
// that does not decode to 32 bytes stands for 32 zero bytes, a point of small
// order, and so ends in BadSignature; 32 bytes that are not a point give BadKey.
Result<void, SignatureError> verify(std::string_view handle_text, ByteView statement,
                                    std::span<const std::uint8_t, 64> signature);
Result<void, SignatureError> verify(const PublicKeyHandle& handle, ByteView statement,
                                    std::span<const std::uint8_t, 64> signature);

// True when the handle's participant id is `sender` and `sender` has 32 characters.
bool signer_is(const PublicKeyHandle& handle, std::string_view sender);

}  // namespace qev::crypto

template <>
struct fmt::formatter<qev::crypto::IdentityKey> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::crypto::IdentityKey&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::crypto::kRedactedKey, ctx);
  }
};
