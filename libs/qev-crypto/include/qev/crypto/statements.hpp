#pragma once
// The identity statements: Ovidra proofs (versions 1 and 2), contact cards and
// contact bindings. Room ids, participant ids, seed texts and codes are signed
// exactly as passed; only the participant rules below are checked.
#include <span>
#include <string>
#include <string_view>

#include "qev/crypto/identity.hpp"

namespace qev::crypto {

// Version 1: room id, sender id, seed text; signed by the sender's call key,
// whose participant id must be the sender id.
Result<SignatureText, SignatureError> sign_ovidra_proof_v1(const IdentityKey& key,
                                                           std::string_view room_id,
                                                           std::string_view sender_id,
                                                           std::string_view seed_text);
Result<void, SignatureError> verify_ovidra_proof_v1(const PublicKeyHandle& signer,
                                                    std::string_view room_id,
                                                    std::string_view sender_id,
                                                    std::string_view seed_text,
                                                    std::string_view signature_text);

// Version 2 answers a challenge: signer and challenger ids must be 32
// characters and differ (WrongSigner otherwise).
Result<std::string, SignatureError> ovidra_proof_v2_message(
    std::string_view room_id, std::string_view signer_id, std::string_view challenger_id,
    std::span<const std::uint8_t, 32> challenge, std::string_view seed_text);
Result<SignatureText, SignatureError> sign_ovidra_proof_v2(
    const IdentityKey& key, std::string_view room_id, std::string_view signer_id,
    std::string_view challenger_id, std::span<const std::uint8_t, 32> challenge,
    std::string_view seed_text);
Result<void, SignatureError> verify_ovidra_proof_v2(
    const PublicKeyHandle& signer, std::string_view room_id, std::string_view signer_id,
    std::string_view challenger_id, std::span<const std::uint8_t, 32> challenge,
    std::string_view seed_text, std::string_view signature_text);

// Contact card: hands over an invite code; signed by the sender's contact key.
// Verified with the key the card itself carries: the caller must check that
// the sender is the peer it talks to and the recipient is itself.
Result<SignatureText, SignatureError> sign_contact_card(const IdentityKey& key,
                                                        std::string_view room_id,
                                                        std::string_view sender_id,
                                                        std::string_view recipient_id,
                                                        std::string_view code);
Result<void, SignatureError> verify_contact_card(const PublicKeyHandle& signer,
                                                 std::string_view room_id,
                                                 std::string_view sender_id,
                                                 std::string_view recipient_id,
                                                 std::string_view code,
                                                 std::string_view signature_text);

// Contact binding: the same without a code.
Result<SignatureText, SignatureError> sign_contact_binding(const IdentityKey& key,
                                                           std::string_view room_id,
                                                           std::string_view sender_id,
                                                           std::string_view recipient_id);
Result<void, SignatureError> verify_contact_binding(const PublicKeyHandle& signer,
                                                    std::string_view room_id,
                                                    std::string_view sender_id,
                                                    std::string_view recipient_id,
                                                    std::string_view signature_text);

}  // namespace qev::crypto
