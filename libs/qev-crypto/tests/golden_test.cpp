// Golden vectors: fixed keys, nonces and texts in, exact bytes out. Each one
// pins a label and a statement layout; a failure here means a change that
// would stop this build from interoperating with earlier ones.
#include <gtest/gtest.h>

#include <set>

#include "qev/crypto/description.hpp"
#include "qev/crypto/door.hpp"
#include "qev/crypto/hpke.hpp"
#include "qev/crypto/labels.hpp"
#include "qev/crypto/room.hpp"
#include "qev/crypto/statements.hpp"
#include "sealed_text.hpp"
#include "test_util.hpp"

namespace qev::crypto {
namespace {

using tavro::support::as_bytes;
using test::kInviteCode;
using test::kOvidraSeed;

// The expected texts are written out here and not taken from the constants, so editing a label
// fails the test even if all the code that uses it stays consistent.
TEST(Labels, ValuesArePinnedAndDistinct) {
  const std::pair<std::string_view, std::string_view> pinned[] = {
      {labels::kOvidraProofV1, "qev/ovidra-proof/v1"},
      {labels::kOvidraProofV2, "qev/ovidra-proof/v2"},
      {labels::kContactCard, "qev/contact-card/v1"},
      {labels::kContactBinding, "qev/contact-binding/v1"},
      {labels::kAdHocRoom, "qev/adhoc-room/v2"},
      {labels::kRoomSealKey, "qev/room-seal-key/v2"},
      {labels::kRoomBindKey, "qev/room-bind-key/v2"},
      {labels::kDisplayNamePrefix, "qev/display-name/v1:"},
      {labels::kDoorOfferSignature, "qev/door-offer-sig/v1"},
      {labels::kDoorChallengeBinding, "qev/door-challenge-bind/v1"},
      {labels::kDoorChallengeSignature, "qev/door-challenge-sig/v2"},
      {labels::kDoorOfferHpkeInfo, "qev/door-offer-hpke/v1"},
      {labels::kDescriptionSignature, "qev/description-sig/v2"},
      {labels::kPublicKeyBinding, "qev/pk-bind/v2"},
  };
  for (const auto& [label, want] : pinned) EXPECT_EQ(label, want);

  // A set keeps equal texts once, so the size falls short if two labels coincide or one equals the
  // participant id line. That line is not in kAll, hence the added one.
  std::set<std::string_view> seen(labels::kAll.begin(), labels::kAll.end());
  seen.insert(core::kParticipantIdLine);
  EXPECT_EQ(seen.size(), labels::kAll.size() + 1);
  for (std::string_view label : labels::kAll) {
    SCOPED_TRACE(label);
    // Holds whether char is signed or not: a byte of 0x80 or more is either negative or above
    // 0x7e, and fails both ways.
    for (char ch : label) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f);  // printable ASCII, no line feed
  }
}

// The expected values below depend on these seeds and on kInviteCode. Changing any of them
// invalidates the vectors without any fault in the library.
struct Fixture {
  IdentityKey alice = IdentityKey::from_seed(test::pattern<32>(1));
  IdentityKey bob = IdentityKey::from_seed(test::pattern<32>(2));
  std::string a = alice.participant_id().str();
  std::string b = bob.participant_id().str();
  RoomKeys room = RoomKeys::derive(kInviteCode);
  std::string room_id = room.room_id.str();
};

// The actual value is owned, since it is often built from a temporary; the expected one views a
// string literal.
struct Golden {
  std::string_view name;
  std::string actual;
  std::string_view expected;
};

void check(const std::vector<Golden>& table) {
  // Uses EXPECT, so one run reports all rows that changed, each by its name.
  for (const auto& g : table) EXPECT_EQ(g.actual, g.expected) << g.name;
}

TEST(Golden, RoomKeys) {
  Fixture f;
  // Both keys come from the same invite code, yet differ, so one cannot serve in place of the
  // other.
  check({
      {"room id", f.room_id, "DLYIHTRCGGHM"},
      {"seal key", test::to_hex(f.room.seal_key.span()), "c2536b5ef0a2a362b0ec6944a4ea7d5f6da8fe1b3e31c02bc7c02625a0649096"},
      {"bind key", test::to_hex(f.room.bind_key.span()), "03090705e8401989091fec518f3aca8706f5e7f1d7c52045615c6a28a704ab37"},
  });
}

TEST(Golden, IdentityStatements) {
  Fixture f;
  const auto challenge = test::pattern<32>(0x70);
  // Ed25519 signatures are deterministic: the same key and statement give the same 64 bytes, so
  // they can be compared as text. The public key is written as 43 characters without padding, the
  // signatures as 88 with it.
  check({
      {"fixed key", f.alice.public_key().str(), "ebVWLo_mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ"},
      {"ovidra v1", sign_ovidra_proof_v1(f.alice, f.room_id, f.a, kOvidraSeed)->str(), "6pwpA1Dh694Pt6aUukeopKC7skbsUi/6CAj3WO2X475TAposXWp3JXWrizaiTXunGyDmpcN1FdcVGxAX+WHxCw=="},
      {"ovidra v2", sign_ovidra_proof_v2(f.alice, f.room_id, f.a, f.b, challenge, kOvidraSeed)->str(), "C/bRSZPPyKrmdlgtpH3ASJKP62rDq8Cl6Zwt8Nhho0tJxk/xTqUsST93Nnf+AQRcDxuMXnm+MOQWwOyrU8s5DA=="},
      {"contact card", sign_contact_card(f.alice, f.room_id, f.a, f.b, kInviteCode)->str(), "Ep2DvkccJ8ptQkkZ11lOB2o3DcaV7hfAVxJZ8RgZfTtkMSAmAxm/An04+7sv4mD7zLj3/B3CHm6rUUYvnLsfBg=="},
      {"contact binding", sign_contact_binding(f.alice, f.room_id, f.a, f.b)->str(), "WcVvTFoUcrmV7Xa1dT1J9z8wui3u8vCP12tQ+6CoOby68fRjms0vLXNVFiTJ0O07ejRlgEgpQtfL3qAqOYt8CQ=="},
  });
}

TEST(Golden, SealedTexts) {
  Fixture f;
  // Sealing with a given nonce makes the result repeatable. Each text is "s1:" and 43 characters,
  // which hold 32 bytes: 12 of nonce, 4 for "Anna" and 16 of tag.
  const auto nonce = test::pattern<12>(0x90);
  const std::string name_data = std::string(labels::kDisplayNamePrefix) + f.a;
  const auto plain = SealedTextAccess::seal_with_nonce("Anna", f.room.seal_key, as_bytes("ad"), nonce);
  // Key, nonce and plaintext are the same as in the line above and just the associated data
  // differs. The two texts therefore agree up to the end of the ciphertext and differ in the tag,
  // which ties a name to its participant.
  const auto name = SealedTextAccess::seal_with_nonce("Anna", f.room.seal_key, as_bytes(name_data), nonce);
  check({
      {"sealed text", plain->str(), "s1:kJGSk5SVlpeYmZqbl7MFXVKg6dQNt8TGMrJxoQa0ag8"},
      {"sealed display name", name->str(), "s1:kJGSk5SVlpeYmZqbl7MFXYj0tNerQyx2SWOUgqEsgis"},
  });
  // The display-name path must open the pinned text.
  EXPECT_EQ(open_display_name(name->view(), f.room.seal_key, f.a).value_or(""), "Anna");
}

TEST(Golden, DoorExchange) {
  Fixture f;
  const auto door = DoorKeyPair::derive(as_bytes("golden door key"));
  const auto nonce = test::pattern<32>(0xa0);
  // The offer is built from the HPKE steps because seal_door_offer_payload takes no ephemeral key
  // material. With that material fixed, enc and ciphertext are the same in each run.
  auto sender = hpke::setup_base_s(door.public_key(), as_bytes(labels::kDoorOfferHpkeInfo),
                                   as_bytes("golden ephemeral key"));
  ASSERT_TRUE(sender);
  // The nonce goes in as associated data. The five bytes of "offer" and the tag make 21 bytes, or
  // 42 hex digits.
  const auto ct = hpke::seal(sender->context, nonce, as_bytes("offer"));
  const auto offer_sig = sign_door_offer(f.alice, f.room_id, f.a, f.b, nonce, sender->enc, ct);
  const auto challenge =
      sign_door_challenge(f.bob, f.room.bind_key, f.room_id, f.b, f.a, nonce, door.public_key());
  ASSERT_TRUE(offer_sig && challenge);
  check({
      {"door public key", test::to_hex(door.public_key()), "cd747122685b40658a698c563c8ea8e0e5c11fd80e4f56a89d227a49e363412b"},
      {"enc", test::to_hex(sender->enc), "73bd4f8e3240af478235ec081e758bc58eeaf7451fe3703de950db057075bb68"},
      {"ciphertext", test::to_hex(ct), "9093920209ef8afacbce5a4445d54a119a4767f472"},
      {"offer signature", offer_sig->str(), "UACai5rfIernowb/b9XvutjevgDaqVFC0eRp/3S7jbH6eWHKgA0MAbbtK+0BX9fsYQVyoXvhkicloa+6ZovoAw=="},
      {"bind tag", test::to_hex(challenge->bind_tag), "39fcc5af4706889b3ad6415ed7bad1f0a7e84aa4bf043c160c63ac77709a2f24"},
      {"challenge signature", challenge->signature.str(), "fb4UJqqmzYropEpIRTX/U1HvSqW82XSEIkI+ELwo79U7rxzjSEshq9Rt+nAB64m6VDez/txZLiwCGmUOsfOHAQ=="},
  });
  // The door path must open the pinned offer.
  auto opened = open_door_offer_payload(
      door, nonce, test::hex("73bd4f8e3240af478235ec081e758bc58eeaf7451fe3703de950db057075bb68"),
      test::hex("9093920209ef8afacbce5a4445d54a119a4767f472"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->span().begin(), opened->span().end()), "offer");
}

TEST(Golden, DescriptionSignature) {
  Fixture f;
  // The binding tag has a row of its own beside the signature, so a change in how the tag is made
  // is visible by itself.
  const auto signature = sign_description(f.alice, f.room, f.b, DescriptionKind::Offer, "v=0\r\n");
  check({
      {"public-key binding tag", pk_bind_tag(f.room.bind_key, f.alice.public_key().view(), f.a), "ZTZbeJcOFY04h4kX2cEjojOcQpr04IQtql8Fgsg9oIA"},
      {"description signature", signature.sig.str(), "y/+Kaeb6p/qd05cDZBNcmXfrLshh152rLSPAhbM2wyYzcACWcSGRbY0mNg5AvM5EwLm5jKf7gRjfTC7Gu2BvCA=="},
  });
}

}  // namespace
}  // namespace qev::crypto
