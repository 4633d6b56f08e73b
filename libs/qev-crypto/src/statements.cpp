/*
 * Builds, signs and verifies the text statements for ovidra proofs, contact cards and contact
 * bindings. Signer and verifier go through the same builder for a given statement, so they agree
 * on every byte as long as their arguments do. Each kind starts with its own label, which belongs
 * to the signed bytes. The public functions check participants or signer first or right after the
 * signature text, and reach the Ed25519 check last. Changing a label or the order of fields makes
 * existing signatures fail.
 */
#include "qev/crypto/statements.hpp"

#include "qev/crypto/framing.hpp"
#include "qev/crypto/labels.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::crypto {
namespace {

using tavro::support::as_bytes;
using tavro::support::err;

// Two distinct full-length participant ids.
bool two_participants(std::string_view a, std::string_view b) {
  // The length test matches the 32-character ids that signer_is compares. Equal ids are refused,
  // so nobody can be both sides of a statement.
  return a.size() == 32 && b.size() == 32 && a != b;
}

// Ed25519 is deterministic, so signing the same statement twice with one key gives the same text.
SignatureText sign_text(const IdentityKey& key, std::string_view statement) {
  const Signature signature = key.sign(as_bytes(statement));
  return SignatureText::encode(signature);
}

// Malformed signature text ends as BadSignatureText before any curve work; a well-formed signature
// that does not match gives BadSignature.
Result<void, SignatureError> verify_text(const PublicKeyHandle& signer, std::string_view statement,
                                         std::string_view signature_text) {
  auto signature = parse_signature_text(signature_text);
  if (!signature) return err(signature.error());
  return verify(signer, as_bytes(statement), *signature);
}

std::string ovidra_v1_statement(std::string_view room_id, std::string_view sender_id,
                                std::string_view seed_text) {
  // The signed bytes are four lines: label, room id, sender id and seed text, with no newline
  // after the last.
  return line_statement(labels::kOvidraProofV1, {room_id, sender_id, seed_text});
}

// The card statement carries an invite code, so it is wiped once used.
SecretString contact_card_statement(std::string_view room_id, std::string_view sender_id,
                                    std::string_view recipient_id, std::string_view code) {
  return SecretString(line_statement(labels::kContactCard, {room_id, sender_id, recipient_id, code}));
}

std::string contact_binding_statement(std::string_view room_id, std::string_view sender_id,
                                      std::string_view recipient_id) {
  return line_statement(labels::kContactBinding, {room_id, sender_id, recipient_id});
}

}  // namespace

// Refuses a sender_id that is not the id derived from the key, so a caller cannot sign a proof in
// another participant's name.
Result<SignatureText, SignatureError> sign_ovidra_proof_v1(const IdentityKey& key,
                                                           std::string_view room_id,
                                                           std::string_view sender_id,
                                                           std::string_view seed_text) {
  if (!signer_is(key.public_key(), sender_id)) return err(SignatureError::WrongSigner);
  return sign_text(key, ovidra_v1_statement(room_id, sender_id, seed_text));
}

Result<void, SignatureError> verify_ovidra_proof_v1(const PublicKeyHandle& signer,
                                                    std::string_view room_id,
                                                    std::string_view sender_id,
                                                    std::string_view seed_text,
                                                    std::string_view signature_text) {
  // A valid signature alone is not enough: the claimed sender must also be the id derived from the
  // signer's key. This comes first, so a wrong sender with malformed signature text gives
  // WrongSigner.
  if (!signer_is(signer, sender_id)) return err(SignatureError::WrongSigner);
  return verify_text(signer, ovidra_v1_statement(room_id, sender_id, seed_text), signature_text);
}

// Returns the unsigned statement of the second proof form, which also names the challenger and
// carries the challenge. A proof made for one challenge therefore does not verify for another
// challenge or another challenger.
Result<std::string, SignatureError> ovidra_proof_v2_message(
    std::string_view room_id, std::string_view signer_id, std::string_view challenger_id,
    std::span<const std::uint8_t, 32> challenge, std::string_view seed_text) {
  if (!two_participants(signer_id, challenger_id)) return err(SignatureError::WrongSigner);
  // Raw challenge bytes could contain a newline, the field separator; base64 cannot. The 32 bytes
  // become 44 characters.
  const std::string challenge_text = tavro::support::base64_encode(challenge);
  return line_statement(labels::kOvidraProofV2,
                        {room_id, signer_id, challenger_id, challenge_text, seed_text});
}

Result<SignatureText, SignatureError> sign_ovidra_proof_v2(
    const IdentityKey& key, std::string_view room_id, std::string_view signer_id,
    std::string_view challenger_id, std::span<const std::uint8_t, 32> challenge,
    std::string_view seed_text) {
  // Checks that the key belongs to signer_id; the builder then checks that the challenger is
  // someone else. Both failures give WrongSigner.
  if (!signer_is(key.public_key(), signer_id)) return err(SignatureError::WrongSigner);
  auto statement = ovidra_proof_v2_message(room_id, signer_id, challenger_id, challenge, seed_text);
  if (!statement) return err(statement.error());
  return sign_text(key, *statement);
}

Result<void, SignatureError> verify_ovidra_proof_v2(
    const PublicKeyHandle& signer, std::string_view room_id, std::string_view signer_id,
    std::string_view challenger_id, std::span<const std::uint8_t, 32> challenge,
    std::string_view seed_text, std::string_view signature_text) {
  if (!signer_is(signer, signer_id)) return err(SignatureError::WrongSigner);
  // Rebuilds the statement from the verifier's own arguments. The challenge must be the one this
  // verifier handed out, since the signature only shows that the signer signed the bytes passed in
  // here.
  auto statement = ovidra_proof_v2_message(room_id, signer_id, challenger_id, challenge, seed_text);
  if (!statement) return err(statement.error());
  return verify_text(signer, *statement, signature_text);
}

// The recipient and the code are both signed, so a card cannot be passed on to another recipient
// or have its code swapped without the signature failing.
Result<SignatureText, SignatureError> sign_contact_card(const IdentityKey& key,
                                                        std::string_view room_id,
                                                        std::string_view sender_id,
                                                        std::string_view recipient_id,
                                                        std::string_view code) {
  if (!two_participants(sender_id, recipient_id)) return err(SignatureError::WrongSigner);
  // The SecretString must outlive the signing call, which only gets a view of it, and wipes the
  // invite code when it goes out of scope.
  const SecretString statement = contact_card_statement(room_id, sender_id, recipient_id, code);
  return sign_text(key, statement.view());
}

Result<void, SignatureError> verify_contact_card(const PublicKeyHandle& signer,
                                                 std::string_view room_id,
                                                 std::string_view sender_id,
                                                 std::string_view recipient_id,
                                                 std::string_view code,
                                                 std::string_view signature_text) {
  // The signature text is judged before the participants.
  auto signature = parse_signature_text(signature_text);
  if (!signature) return err(signature.error());
  // Equal ids together with malformed signature text give BadSignatureText, not WrongSigner,
  // because of this order; callers that tell the errors apart depend on it.
  if (!two_participants(sender_id, recipient_id)) return err(SignatureError::WrongSigner);
  const SecretString statement = contact_card_statement(room_id, sender_id, recipient_id, code);
  return verify(signer, as_bytes(statement.view()), *signature);
}

// Signs the same three ids as a card but no invite code, so the statement can be an ordinary
// string. The separate label keeps it from being taken for a card.
Result<SignatureText, SignatureError> sign_contact_binding(const IdentityKey& key,
                                                           std::string_view room_id,
                                                           std::string_view sender_id,
                                                           std::string_view recipient_id) {
  if (!two_participants(sender_id, recipient_id)) return err(SignatureError::WrongSigner);
  return sign_text(key, contact_binding_statement(room_id, sender_id, recipient_id));
}

Result<void, SignatureError> verify_contact_binding(const PublicKeyHandle& signer,
                                                    std::string_view room_id,
                                                    std::string_view sender_id,
                                                    std::string_view recipient_id,
                                                    std::string_view signature_text) {
  auto signature = parse_signature_text(signature_text);
  if (!signature) return err(signature.error());
  if (!two_participants(sender_id, recipient_id)) return err(SignatureError::WrongSigner);
  // The temporary statement lives until the end of this full expression, so the view passed to
  // verify stays valid during the call.
  return verify(signer, as_bytes(contact_binding_statement(room_id, sender_id, recipient_id)),
                *signature);
}

}  // namespace qev::crypto
