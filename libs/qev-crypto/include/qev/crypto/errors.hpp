#pragma once
// The error kinds of signing, sealing and the door exchange. The order of each
// enumeration is the order in which its checks run; texts are for logs.
#include <cstdint>
#include <string_view>

namespace qev::crypto {

enum class SignatureError : std::uint8_t {
  Unsigned,          // a message that must be signed carries no key or no signature
  BadKey,            // a key text or key bytes are not a usable key
  BadSignatureText,  // not the canonical 88-character text of 64 bytes
  BadSignature,      // the signature does not verify
  IdentityChanged,   // another key than the one first seen for this participant id
  WrongSigner,       // the participants named are not allowed
  Replayed,          // the description was accepted once already
  PinsFull,          // no room is left to pin another participant's key
};
std::string_view text(SignatureError e);

enum class SealError : std::uint8_t {
  NotSealed,    // no "s1:" tag
  BadEncoding,  // not strict unpadded base64url after the tag
  TooShort,     // fewer than 28 bytes
  TooLong,      // plaintext over 1024 bytes, or over-long text
  OpenFailed,   // the tag does not authenticate
  NotText,      // the plaintext is not UTF-8
};
std::string_view text(SealError e);

enum class DoorError : std::uint8_t {
  WrongParticipants,  // ids not 32 bytes, equal, or not the signer's
  BadField,           // a field of the wrong size, or an over-long room id
  BadSignatureText,
  BadKey,
  BadSignature,
  BindTagMismatch,  // the bind tag is not the room's
};
std::string_view text(DoorError e);

enum class DoorSealError : std::uint8_t {
  NoRandomness,  // the random source failed
  BadLength,     // a ciphertext outside 16 to 512 bytes
  SealFailed,    // HPKE setup or sealing failed
  OpenFailed,    // decapsulation, key schedule or authentication failed
};
std::string_view text(DoorSealError e);

}  // namespace qev::crypto
