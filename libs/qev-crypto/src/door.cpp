/*
 * Seals door offers to a recipient's HPKE public key and opens them, and signs and verifies both
 * offers and challenges. An offer is sealed first and signed afterwards, because its signature
 * covers the encapsulated key and the ciphertext. A challenge gets an HMAC tag under the bind key
 * before it is signed, because its signature covers the tag. Signer and verifier build their bytes
 * through the same statement helpers, so a change to a field or its order must reach both ends.
 * Nothing is kept between calls.
 */
#include "qev/crypto/door.hpp"

#include "qev/crypto/framing.hpp"
#include "qev/crypto/hpke.hpp"
#include "qev/crypto/labels.hpp"
#include "tavro/support/encoding.hpp"
#include "tavro/support/random.hpp"

namespace qev::crypto {
namespace {

using tavro::support::as_bytes;
using tavro::support::err;

// Sealing and opening must both pass these bytes: HPKE mixes them into its key schedule, so a
// difference makes every open fail.
ByteView info() { return as_bytes(labels::kDoorOfferHpkeInfo); }

// The key is matched against the sender only; the recipient just has to be a different id of 32
// characters.
bool door_participants(const PublicKeyHandle& signer, std::string_view sender,
                       std::string_view recipient) {
  return sender.size() == 32 && recipient.size() == 32 && sender != recipient &&
         signer_is(signer, sender);
}

// One length serves the attempt nonce, the encapsulated key, the recipient's public key and the
// binding tag.
bool is_value(ByteView v) { return v.size() == kDoorValueBytes; }

bool is_door_ciphertext(ByteView c) {
  return c.size() >= kMinDoorCiphertext && c.size() <= kMaxDoorCiphertext;
}

// Callers pass the sender first and the recipient second. The order is part of the signed bytes,
// so a statement from A to B does not verify as one from B to A.
LengthFramedStatement door_statement(std::string_view label, std::string_view room_id,
                                     std::string_view first, std::string_view second) {
  LengthFramedStatement s(label);
  s.variable(as_bytes(room_id)).variable(as_bytes(first)).variable(as_bytes(second));
  return s;
}

// Covers the ciphertext and not the plaintext, so a recipient can verify an offer before opening
// it.
std::optional<std::vector<std::uint8_t>> offer_statement(std::string_view room_id,
                                                         std::string_view sender,
                                                         std::string_view recipient,
                                                         ByteView nonce, ByteView enc,
                                                         ByteView ciphertext) {
  auto s = door_statement(labels::kDoorOfferSignature, room_id, sender, recipient);
  s.fixed(nonce).fixed(enc).variable(ciphertext);
  return s.finish();
}

// The tag has a label of its own, so its input differs from the challenge statement even though
// both start with the same ids, nonce and key.
std::optional<std::array<std::uint8_t, 32>> bind_tag(const SecretArray<32>& bind_key,
                                                     std::string_view room_id,
                                                     std::string_view sender,
                                                     std::string_view recipient, ByteView nonce,
                                                     ByteView recipient_public_key) {
  auto s = door_statement(labels::kDoorChallengeBinding, room_id, sender, recipient);
  s.fixed(nonce).fixed(recipient_public_key);
  auto bytes = s.finish();
  if (!bytes) return std::nullopt;
  return hmac_sha256(bind_key.span(), {*bytes});
}

// Including the tag ties it to the signer: a tag swapped after signing breaks the signature.
std::optional<std::vector<std::uint8_t>> challenge_statement(
    std::string_view room_id, std::string_view sender, std::string_view recipient, ByteView nonce,
    ByteView recipient_public_key, ByteView tag) {
  auto s = door_statement(labels::kDoorChallengeSignature, room_id, sender, recipient);
  s.fixed(nonce).fixed(recipient_public_key).fixed(tag);
  return s.finish();
}

// Keeps three failures apart: text that does not parse, an unusable key, and any other
// verification error, which becomes BadSignature.
Result<void, DoorError> verify_statement(const PublicKeyHandle& signer, ByteView statement,
                                         std::string_view signature_text) {
  auto signature = parse_signature_text(signature_text);
  if (!signature) return err(DoorError::BadSignatureText);
  auto verified = verify(signer, statement, *signature);
  if (!verified)
    return err(verified.error() == SignatureError::BadKey ? DoorError::BadKey
                                                          : DoorError::BadSignature);
  return tavro::support::Ok{};
}

}  // namespace

// The random input is held in a SecretArray, so it is wiped on return. No path here returns an
// error.
Result<DoorKeyPair, DoorSealError> DoorKeyPair::generate() {
  SecretArray<32> ikm;
  tavro::support::random_fill(ikm.span());  // a failing source ends the process
  return derive(ikm.span());
}

// Deterministic: the same input gives the same pair, so the secrecy of the private key rests
// wholly on the input.
DoorKeyPair DoorKeyPair::derive(ByteView ikm) {
  hpke::KeyPair pair = hpke::derive_key_pair(ikm);
  return DoorKeyPair(std::move(pair.private_key), pair.public_key);
}

Result<SealedDoorOffer, DoorSealError> seal_door_offer_payload(const DoorPublicKey& recipient,
                                                               ByteView attempt_nonce,
                                                               ByteView plaintext) {
  // A plaintext of exactly kMaxDoorPlaintext bytes is still accepted; one byte more is refused
  // before any key is made.
  if (plaintext.size() > kMaxDoorPlaintext) return err(DoorSealError::SealFailed);
  SecretArray<32> ikm_e;
  tavro::support::random_fill(ikm_e.span());
  // Fresh input for each call gives a new encapsulated key, so sealing the same plaintext twice
  // yields different results.
  auto sender = hpke::setup_base_s(recipient, info(), ikm_e.span());
  if (!sender) return err(DoorSealError::SealFailed);
  // The attempt nonce is HPKE associated data: it is not part of the ciphertext, and the opener
  // must supply the same bytes. The encapsulated key has to travel with the ciphertext, since
  // opening needs both.
  return SealedDoorOffer{sender->enc, hpke::seal(sender->context, attempt_nonce, plaintext)};
}

// A ciphertext outside the length limits gives BadLength. A wrong key, another nonce or altered
// bytes all end as OpenFailed, so the caller cannot tell them apart.
Result<SecretBytes, DoorSealError> open_door_offer_payload(const DoorKeyPair& pair,
                                                           ByteView attempt_nonce, ByteView enc,
                                                           ByteView ciphertext) {
  if (!is_door_ciphertext(ciphertext)) return err(DoorSealError::BadLength);
  // Must come before the copy below, which writes as many bytes as it is given into a fixed-size
  // key.
  if (enc.size() != kDoorValueBytes) return err(DoorSealError::OpenFailed);
  hpke::PublicKey enc_key{};
  std::copy(enc.begin(), enc.end(), enc_key.begin());
  auto context = hpke::setup_base_r(enc_key, pair.private_key_, info());
  if (!context) return err(DoorSealError::OpenFailed);
  auto plaintext = hpke::open(*context, attempt_nonce, ciphertext);
  if (!plaintext) return err(DoorSealError::OpenFailed);
  return std::move(*plaintext);
}

Result<SignatureText, DoorError> sign_door_offer(const IdentityKey& key, std::string_view room_id,
                                                 std::string_view sender_id,
                                                 std::string_view recipient_id,
                                                 ByteView attempt_nonce, ByteView enc,
                                                 ByteView ciphertext) {
  // Participants are checked before field sizes, here and in the other sign and verify functions,
  // so a call wrong in both respects reports WrongParticipants.
  if (!door_participants(key.public_key(), sender_id, recipient_id))
    return err(DoorError::WrongParticipants);
  if (!is_value(attempt_nonce) || !is_value(enc) || !is_door_ciphertext(ciphertext))
    return err(DoorError::BadField);
  auto statement = offer_statement(room_id, sender_id, recipient_id, attempt_nonce, enc, ciphertext);
  if (!statement) return err(DoorError::BadField);
  return SignatureText::encode(key.sign(*statement));
}

// Success shows who signed the sealed bytes, not that they can be opened; that is left to
// open_door_offer_payload.
Result<void, DoorError> verify_door_offer(const PublicKeyHandle& signer, std::string_view room_id,
                                          std::string_view sender_id,
                                          std::string_view recipient_id, ByteView attempt_nonce,
                                          ByteView enc, ByteView ciphertext,
                                          std::string_view signature_text) {
  if (!door_participants(signer, sender_id, recipient_id)) return err(DoorError::WrongParticipants);
  if (!is_value(attempt_nonce) || !is_value(enc) || !is_door_ciphertext(ciphertext))
    return err(DoorError::BadField);
  auto statement = offer_statement(room_id, sender_id, recipient_id, attempt_nonce, enc, ciphertext);
  if (!statement) return err(DoorError::BadField);
  return verify_statement(signer, *statement, signature_text);
}

// The sender here is the one who signs the challenge. The tag is returned beside the signature
// because the verifier needs both.
Result<SignedDoorChallenge, DoorError> sign_door_challenge(
    const IdentityKey& key, const SecretArray<32>& bind_key, std::string_view room_id,
    std::string_view sender_id, std::string_view recipient_id, ByteView attempt_nonce,
    ByteView recipient_public_key) {
  if (!door_participants(key.public_key(), sender_id, recipient_id))
    return err(DoorError::WrongParticipants);
  if (!is_value(attempt_nonce) || !is_value(recipient_public_key)) return err(DoorError::BadField);
  auto tag = bind_tag(bind_key, room_id, sender_id, recipient_id, attempt_nonce,
                      recipient_public_key);
  if (!tag) return err(DoorError::BadField);
  auto statement = challenge_statement(room_id, sender_id, recipient_id, attempt_nonce,
                                       recipient_public_key, *tag);
  if (!statement) return err(DoorError::BadField);
  return SignedDoorChallenge{*tag, SignatureText::encode(key.sign(*statement))};
}

Result<void, DoorError> verify_door_challenge(
    const PublicKeyHandle& signer, const SecretArray<32>& bind_key, std::string_view room_id,
    std::string_view sender_id, std::string_view recipient_id, ByteView attempt_nonce,
    ByteView recipient_public_key, ByteView received_tag, std::string_view signature_text) {
  if (!door_participants(signer, sender_id, recipient_id)) return err(DoorError::WrongParticipants);
  if (!is_value(attempt_nonce) || !is_value(recipient_public_key) || !is_value(received_tag))
    return err(DoorError::BadField);
  // Recomputed from the verifier's own bind key, so a challenge made under another room's key ends
  // in BindTagMismatch before its signature is looked at.
  auto expected = bind_tag(bind_key, room_id, sender_id, recipient_id, attempt_nonce,
                           recipient_public_key);
  if (!expected) return err(DoorError::BadField);
  // The size check above has to stay ahead of this, as first<32>() is undefined on a shorter span.
  // The constant-time comparison does not reveal through timing how many leading bytes matched.
  if (!equal_constant_time(*expected, received_tag.first<32>())) return err(DoorError::BindTagMismatch);
  // The received tag equals the expected one by now, so either would give the same statement.
  auto statement = challenge_statement(room_id, sender_id, recipient_id, attempt_nonce,
                                       recipient_public_key, received_tag);
  if (!statement) return err(DoorError::BadField);
  return verify_statement(signer, *statement, signature_text);
}

}  // namespace qev::crypto
