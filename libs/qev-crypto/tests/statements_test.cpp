// Ovidra proofs, contact cards and contact bindings: round trips, the
// participant rules and the order in which failures are reported.
#include <gtest/gtest.h>

#include "qev/crypto/framing.hpp"
#include "qev/crypto/statements.hpp"
#include "test_util.hpp"

namespace qev::crypto {
namespace {

// Takes the signed statements through signing and verification, then checks the two framings
// beneath them byte by byte. Each signing test starts from a valid signature and changes one field
// at a time, so the error returned shows which rule caught the change. The order of checks differs
// between statements: a proof ties the key to the signer's id before it looks at the signature
// text, while a contact card reads the signature text first and then compares the participants.
// Inputs with two faults at once fix that order.
constexpr std::string_view kRoom = "ABCDEFGHJKLM";
using test::error_of;
using test::kInviteCode;
using test::kOvidraSeed;

// Two identities with fixed seeds, so failures repeat. The id strings must stay declared after the
// keys: members are initialised in declaration order, and each id is computed from its key.
struct Keys {
  IdentityKey alice = IdentityKey::from_seed(test::pattern<32>(1));
  IdentityKey bob = IdentityKey::from_seed(test::pattern<32>(2));
  std::string a = alice.participant_id().str();
  std::string b = bob.participant_id().str();
};

TEST(OvidraProofV1, SignsAndVerifiesOnlyTheSameFields) {
  Keys k;
  auto sig = sign_ovidra_proof_v1(k.alice, kRoom, k.a, kOvidraSeed);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_ovidra_proof_v1(k.alice.public_key(), kRoom, k.a, kOvidraSeed, sig->view()));

  const auto pub = k.alice.public_key();
  // The room differs in its last letter only. The signer's id still matches the key, so the
  // refusal comes from the signature and shows that the room is part of the signed text.
  EXPECT_EQ(error_of(verify_ovidra_proof_v1(pub, "ABCDEFGHJKLN", k.a, kOvidraSeed, sig->view())),
            SignatureError::BadSignature);  // the same seed replayed in another room
  EXPECT_EQ(error_of(verify_ovidra_proof_v1(pub, kRoom, k.a, "a1_x", sig->view())),
            SignatureError::BadSignature);
  // The signer matches here, so the check moves on to the text, which is too short to be a
  // signature.
  EXPECT_EQ(error_of(verify_ovidra_proof_v1(pub, kRoom, k.a, kOvidraSeed, "x")),
            SignatureError::BadSignatureText);
  // The binding is checked before the signature text.
  EXPECT_EQ(error_of(verify_ovidra_proof_v1(pub, kRoom, k.b, kOvidraSeed, "x")),
            SignatureError::WrongSigner);
  // The signature is genuine and the id is its signer's, but the key presented belongs to someone
  // else. The binding catches this before any signature is computed.
  EXPECT_EQ(
      error_of(verify_ovidra_proof_v1(k.bob.public_key(), kRoom, k.a, kOvidraSeed, sig->view())),
      SignatureError::WrongSigner);
}

TEST(OvidraProofV1, RefusesToSignForAnotherOrALegacyId) {
  Keys k;
  EXPECT_EQ(error_of(sign_ovidra_proof_v1(k.alice, kRoom, k.b, kOvidraSeed)),
            SignatureError::WrongSigner);
  // A ten-character prefix of the signer's own id is refused as well: signing needs the full id.
  EXPECT_EQ(error_of(sign_ovidra_proof_v1(k.alice, kRoom, k.a.substr(0, 10), kOvidraSeed)),
            SignatureError::WrongSigner);
}

TEST(OvidraProofV2, BindsTheChallengeAndBothParticipants) {
  Keys k;
  const auto challenge = test::pattern<32>(0x77);
  auto sig = sign_ovidra_proof_v2(k.alice, kRoom, k.a, k.b, challenge, kOvidraSeed);
  ASSERT_TRUE(sig);
  const auto pub = k.alice.public_key();
  EXPECT_TRUE(verify_ovidra_proof_v2(pub, kRoom, k.a, k.b, challenge, kOvidraSeed, sig->view()));
  // A proof answers one challenge. Changing the challenge leaves the participants valid, so the
  // failure is one of the signature.
  EXPECT_EQ(error_of(verify_ovidra_proof_v2(pub, kRoom, k.a, k.b, test::pattern<32>(0x78),
                                            kOvidraSeed, sig->view())),
            SignatureError::BadSignature);
  // A third participant is a well-formed challenger, so no participant rule objects; the signature
  // fails because the challenger's id is among the signed fields.
  const std::string carol = IdentityKey::from_seed(test::pattern<32>(3)).participant_id().str();
  EXPECT_EQ(
      error_of(verify_ovidra_proof_v2(pub, kRoom, k.a, carol, challenge, kOvidraSeed, sig->view())),
      SignatureError::BadSignature);

  // Signer and challenger must differ, when signing and when verifying.
  EXPECT_EQ(error_of(sign_ovidra_proof_v2(k.alice, kRoom, k.a, k.a, challenge, kOvidraSeed)),
            SignatureError::WrongSigner);
  EXPECT_EQ(
      error_of(verify_ovidra_proof_v2(pub, kRoom, k.a, k.a, challenge, kOvidraSeed, sig->view())),
      SignatureError::WrongSigner);
  // The message builder applies the participant rules itself, here to a shortened challenger id,
  // before any key is involved.
  EXPECT_EQ(
      error_of(ovidra_proof_v2_message(kRoom, k.a, k.b.substr(0, 10), challenge, kOvidraSeed)),
      SignatureError::WrongSigner);
}

TEST(OvidraProofV2, MessageCarriesTheChallengeAsPaddedBase64) {
  Keys k;
  auto message = ovidra_proof_v2_message(kRoom, k.a, k.b, test::pattern<32>(0), kOvidraSeed);
  ASSERT_TRUE(message);
  const std::string challenge = tavro::support::base64_encode(test::pattern<32>(0));
  // 32 bytes in padded base64 take 44 characters, the last of them '='. Dropping the padding would
  // change the signed text and with it every signature.
  ASSERT_EQ(challenge.size(), 44u);
  // Fixes the label and the order of the fields: room, signer, challenger, challenge, seed.
  // Reordering them would invalidate signatures made before the change.
  EXPECT_EQ(*message,
            line_statement("qev/ovidra-proof/v2", {kRoom, k.a, k.b, challenge, kOvidraSeed}));
}

TEST(ContactCard, SignsAndVerifiesWithTheCardsOwnKey) {
  Keys k;
  auto sig = sign_contact_card(k.alice, kRoom, k.a, k.b, kInviteCode);
  ASSERT_TRUE(sig);
  const auto pub = k.alice.public_key();
  EXPECT_TRUE(verify_contact_card(pub, kRoom, k.a, k.b, kInviteCode, sig->view()));
  // The invite code is a signed field, so a card can't be carried over to another code.
  EXPECT_EQ(error_of(verify_contact_card(pub, kRoom, k.a, k.b, "ABCDEFGHJKLMNPQRSTUW", sig->view())),
            SignatureError::BadSignature);
  // The proofs above report WrongSigner for a key that doesn't match the id. A card does not tie
  // its key to the sender's id, so the wrong key shows only as a signature that fails.
  EXPECT_EQ(
      error_of(verify_contact_card(k.bob.public_key(), kRoom, k.a, k.b, kInviteCode, sig->view())),
      SignatureError::BadSignature);
  // The contact key signs for any sender id: the caller binds sender and channel.
  EXPECT_TRUE(sign_contact_card(k.bob, kRoom, k.a, k.b, kInviteCode));

  // Sender and recipient must differ, whatever key signs.
  EXPECT_EQ(error_of(sign_contact_card(k.alice, kRoom, k.a, k.a, kInviteCode)),
            SignatureError::WrongSigner);
  // A malformed signature text is reported before wrong participants.
  EXPECT_EQ(error_of(verify_contact_card(pub, kRoom, k.a, k.a, kInviteCode, "AAAA")),
            SignatureError::BadSignatureText);
  // Same participants as in the check above, now with a well-formed signature text, so the
  // participant rule is reached and gives the error.
  EXPECT_EQ(error_of(verify_contact_card(pub, kRoom, k.a, k.a, kInviteCode, sig->view())),
            SignatureError::WrongSigner);
}

TEST(ContactBinding, SignsAndVerifies) {
  Keys k;
  auto sig = sign_contact_binding(k.alice, kRoom, k.a, k.b);
  ASSERT_TRUE(sig);
  const auto pub = k.alice.public_key();
  EXPECT_TRUE(verify_contact_binding(pub, kRoom, k.a, k.b, sig->view()));
  // Both ids are valid and only their order is swapped. The failure shows that the binding has a
  // direction and does not hold in reverse.
  EXPECT_EQ(error_of(verify_contact_binding(pub, kRoom, k.b, k.a, sig->view())),
            SignatureError::BadSignature);
  // Signing a binding needs the other participant's full id too.
  EXPECT_EQ(error_of(sign_contact_binding(k.alice, kRoom, k.a, k.a.substr(0, 10))),
            SignatureError::WrongSigner);
  EXPECT_EQ(error_of(verify_contact_binding(pub, kRoom, k.a, k.b, "")),
            SignatureError::BadSignatureText);
}

TEST(LineFraming, JoinsFieldsWithLineFeedsAndEscapesNothing) {
  // Without fields the statement is the label alone, with no line feed after it.
  EXPECT_EQ(line_statement("L", {}), "L");
  // An empty field keeps its line, so later fields do not move up into its place.
  EXPECT_EQ(line_statement("L", {"a", "", "b\nc"}), "L\na\n\nb\nc");
  // A field holding a line feed can collide with two fields: fields are single-line by contract.
  Keys k;
  // Signer and verifier build the same text from the same fields, so a seed with a line feed still
  // makes the round trip.
  auto sig = sign_ovidra_proof_v1(k.alice, kRoom, k.a, "x\ny");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(verify_ovidra_proof_v1(k.alice.public_key(), kRoom, k.a, "x\ny", sig->view()));
}

TEST(LengthFraming, PrefixesVariableFieldsAndRefusesOverlongOnes) {
  const std::uint8_t fixed[2] = {0xaa, 0xbb};
  auto bytes = LengthFramedStatement("L")
                   .variable(tavro::support::as_bytes("xyz"))
                   .fixed(fixed)
                   .variable({})
                   .finish();
  ASSERT_TRUE(bytes);
  // Reads as 4c for the label, 0003 and 78797a for the first field, aabb for the fixed one and
  // 0000 for the empty one. The length is two bytes, high byte first. Fixed fields carry no
  // length, and an empty variable field still leaves its prefix.
  EXPECT_EQ(test::to_hex(*bytes), "4c000378797aaabb0000");
  // 65535 is the largest length two bytes can hold; 65536 would wrap to 0 in the prefix.
  const std::vector<std::uint8_t> longest(65535), too_long(65536);
  EXPECT_TRUE(LengthFramedStatement("L").variable(longest).finish());
  // The overlong field comes before a good one, so the error has to be remembered until finish
  // reports it.
  EXPECT_FALSE(LengthFramedStatement("L").variable(too_long).fixed(fixed).finish());
}

}  // namespace
}  // namespace qev::crypto
