/*
 * Turns the signature, seal, door and door seal error codes into fixed English sentences, with one
 * overload of text per enum. The returned views point at string literals, so they stay valid for
 * the whole run and nobody has to free them. The switches have no default label, which lets the
 * compiler warn when a new enumerator gets no case.
 */
#include "qev/crypto/errors.hpp"

namespace qev::crypto {

std::string_view text(SignatureError e) {
  switch (e) {
    case SignatureError::Unsigned: return "message carries no public key or no signature";
    case SignatureError::BadKey: return "key is not a usable Ed25519 key";
    // Base64 turns 3 bytes into 4 characters, so 64 bytes make 22 groups, the last one padded: 22
    // * 4 = 88.
    case SignatureError::BadSignatureText: return "signature text is not 88 canonical base64 characters of 64 bytes";
    // verify also reports this for a key of small order, while a key that is no curve point gives
    // BadKey.
    case SignatureError::BadSignature: return "signature does not verify";
    case SignatureError::IdentityChanged: return "public key differs from the one first seen for this participant";
    case SignatureError::WrongSigner: return "signer or participants are not allowed for this statement";
    case SignatureError::Replayed: return "description was already accepted";
    case SignatureError::PinsFull: return "no room is left to pin another participant's key";
  }
  // Reached when no case matches, as with an integer cast to the enum.
  return "unknown signature error";
}

std::string_view text(SealError e) {
  switch (e) {
    case SealError::NotSealed: return "text is not sealed (no s1: tag)";
    case SealError::BadEncoding: return "sealed text is not unpadded base64url";
    // 28 bytes are the 12-byte nonce plus the 16-byte tag, the size of a sealed empty text.
    case SealError::TooShort: return "sealed text is shorter than 28 bytes";
    case SealError::TooLong: return "sealed text is longer than 1024 bytes of plaintext";
    case SealError::OpenFailed: return "sealed text does not open with this key";
    case SealError::NotText: return "sealed text does not hold UTF-8";
  }
  return "unknown seal error";
}

std::string_view text(DoorError e) {
  switch (e) {
    case DoorError::WrongParticipants: return "door statement names participants that are not allowed";
    case DoorError::BadField: return "door statement field has the wrong size";
    case DoorError::BadSignatureText: return "signature text is not 88 canonical base64 characters of 64 bytes";
    case DoorError::BadKey: return "signer key is not a usable Ed25519 key";
    case DoorError::BadSignature: return "door signature does not verify";
    case DoorError::BindTagMismatch: return "door challenge bind tag does not match the room";
  }
  return "unknown door error";
}

std::string_view text(DoorSealError e) {
  switch (e) {
    case DoorSealError::NoRandomness: return "random source failed";
    case DoorSealError::BadLength: return "door offer ciphertext is not 16 to 512 bytes";
    case DoorSealError::SealFailed: return "door offer could not be sealed";
    case DoorSealError::OpenFailed: return "door offer does not open";
  }
  return "unknown door seal error";
}

}  // namespace qev::crypto
