// Door offers sealed with HPKE and signed, and door challenges with their
// bind tags.
#include <gtest/gtest.h>

#include "qev/crypto/door.hpp"
#include "qev/crypto/room.hpp"
#include "test_util.hpp"

namespace qev::crypto {
namespace {

using tavro::support::as_bytes;
using test::error_of;

// The attempt nonce shared by the tests below. Those that need another attempt use the start value
// 0x11 or 0x12, which keeps the length at 32 bytes.
const auto kNonce = test::pattern<32>(0x10);

TEST(DoorOffer, SealsToTheRecipientAndTheAttempt) {
  auto pair = DoorKeyPair::generate();
  ASSERT_TRUE(pair);
  const auto plaintext = as_bytes("{\"code\":\"ABCDEFGHJKLMNPQRSTUV\"}");
  auto sealed = seal_door_offer_payload(pair->public_key(), kNonce, plaintext);
  ASSERT_TRUE(sealed);
  // The 16 extra bytes are the authentication tag. This plaintext has 31 bytes, so the ciphertext
  // has 47.
  EXPECT_EQ(sealed->ciphertext.size(), plaintext.size() + 16);
  auto opened = open_door_offer_payload(*pair, kNonce, sealed->enc, sealed->ciphertext);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::vector<std::uint8_t>(opened->span().begin(), opened->span().end()),
            std::vector<std::uint8_t>(plaintext.begin(), plaintext.end()));

  auto other_pair = DoorKeyPair::generate();
  // The alterations are made on copies, so the sealed original stays intact for the rows that
  // change something else.
  auto enc = sealed->enc;
  enc[5] ^= 1;
  auto ct = sealed->ciphertext;
  ct[3] ^= 1;
  const auto other_nonce = test::pattern<32>(0x11);
  // The rows hold a pointer and views, so the key pairs and buffers above must outlive the table.
  struct Case {
    std::string_view name;
    const DoorKeyPair* pair;
    ByteView nonce, enc, ct;
  };
  // Every row ends in the same OpenFailed, so the error does not tell which input was wrong. That
  // includes an enc of 31 bytes: BadLength is the answer to a bad ciphertext length, as the next
  // test shows.
  const Case cases[] = {
      {"other attempt nonce", &*pair, other_nonce, sealed->enc, sealed->ciphertext},
      {"other key pair", &*other_pair, kNonce, sealed->enc, sealed->ciphertext},
      {"altered enc", &*pair, kNonce, enc, sealed->ciphertext},
      {"altered ciphertext", &*pair, kNonce, sealed->enc, ct},
      {"short enc", &*pair, kNonce, ByteView(sealed->enc).first(31), sealed->ciphertext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_door_offer_payload(*c.pair, c.nonce, c.enc, c.ct);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DoorSealError::OpenFailed);
  }
}

TEST(DoorOffer, LengthBounds) {
  // derive() gives the same pair for the same input, so this test needs no check for a failed
  // generation.
  const auto pair = DoorKeyPair::derive(as_bytes("fixed door key"));
  const std::vector<std::uint8_t> largest(kMaxDoorPlaintext, 0x5a);
  auto sealed = seal_door_offer_payload(pair.public_key(), kNonce, largest);
  ASSERT_TRUE(sealed);
  // The upper limit for a ciphertext is 512 bytes. Less the tag of 16, that leaves 496 for
  // kMaxDoorPlaintext.
  EXPECT_EQ(sealed->ciphertext.size(), 512u);
  EXPECT_TRUE(open_door_offer_payload(pair, kNonce, sealed->enc, sealed->ciphertext));

  // One byte more could never be opened, so it is not sealed.
  auto over = seal_door_offer_payload(pair.public_key(), kNonce,
                                      std::vector<std::uint8_t>(kMaxDoorPlaintext + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), DoorSealError::SealFailed);

  // Lengths are judged before decapsulation: an all-zero enc would fail it.
  const DoorPublicKey zero_enc{};
  // These lengths lie just outside the accepted range: 0 and 15 are too short to hold the tag, and
  // 513 is one above the limit.
  for (std::size_t n : {std::size_t{0}, std::size_t{15}, std::size_t{513}}) {
    SCOPED_TRACE(n);
    auto r = open_door_offer_payload(pair, kNonce, zero_enc, std::vector<std::uint8_t>(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DoorSealError::BadLength);
  }
  // Sixteen bytes, a tag over an empty plaintext, is the shortest length that passes. The same enc
  // now gets as far as decapsulation, and the error changes from BadLength to OpenFailed.
  auto r = open_door_offer_payload(pair, kNonce, zero_enc, std::vector<std::uint8_t>(16));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DoorSealError::OpenFailed);
}

TEST(DoorKeyPair, AWipedPairOpensNothing) {
  auto pair = DoorKeyPair::derive(as_bytes("wiped door key"));
  auto sealed = seal_door_offer_payload(pair.public_key(), kNonce, as_bytes("offer"));
  ASSERT_TRUE(sealed);
  // Opening works before the wipe, so the failure afterwards is due to the wipe and not to a bad
  // offer. The wiped pair reports an ordinary OpenFailed.
  ASSERT_TRUE(open_door_offer_payload(pair, kNonce, sealed->enc, sealed->ciphertext));
  pair.wipe();
  auto r = open_door_offer_payload(pair, kNonce, sealed->enc, sealed->ciphertext);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DoorSealError::OpenFailed);
}

TEST(DoorOffer, SealingToASmallOrderKeyFails) {
  // An unusable recipient key gives the same SealFailed as a plaintext that is too long, so a
  // caller cannot tell the two apart by the error.
  auto r = seal_door_offer_payload(DoorPublicKey{}, kNonce, as_bytes("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DoorSealError::SealFailed);
}

// The people and the room of a door exchange. k, o and c are the participant ids of the knocker,
// the owner and a third person whose key is not kept. The ids and room_id are derived from members
// above them, so the declaration order matters.
struct Parties {
  IdentityKey knocker = IdentityKey::from_seed(test::pattern<32>(0x21));
  IdentityKey owner = IdentityKey::from_seed(test::pattern<32>(0x22));
  std::string k = knocker.participant_id().str();
  std::string o = owner.participant_id().str();
  std::string c = IdentityKey::from_seed(test::pattern<32>(0x23)).participant_id().str();
  RoomKeys room = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUV");
  std::string room_id = room.room_id.str();
};

// Signs one offer, then verifies it with one argument changed at a time. A field left out of the
// signed statement would show up here as a verification that still passes.
TEST(DoorOfferSignature, CoversEveryField) {
  Parties p;
  const auto enc = test::pattern<32>(0x30);
  const std::vector<std::uint8_t> ct(40, 0x41);
  auto sig = sign_door_offer(p.knocker, p.room_id, p.k, p.o, kNonce, enc, ct);
  ASSERT_TRUE(sig);
  const auto& pub = p.knocker.public_key();
  EXPECT_TRUE(verify_door_offer(pub, p.room_id, p.k, p.o, kNonce, enc, ct, sig->view()));

  // The altered values keep to the permitted lengths, 32 bytes for nonce and enc and 16 to 512 for
  // the ciphertext. They pass the field checks, so it is the signature that refuses them.
  auto enc2 = enc;
  enc2[0] ^= 1;
  auto ct2 = ct;
  ct2.back() ^= 1;
  const auto nonce2 = test::pattern<32>(0x12);
  // Begins with the same 40 bytes as ct and adds one more, so a signature over a mere prefix would
  // be caught.
  const std::vector<std::uint8_t> ct_longer(41, 0x41);
  EXPECT_EQ(error_of(verify_door_offer(pub, "ABCDEFGHJKLN", p.k, p.o, kNonce, enc, ct, sig->view())),
            DoorError::BadSignature);
  // p.c is a proper id and differs from the sender, so the participant check lets it through and
  // the signature has to catch it.
  EXPECT_EQ(error_of(verify_door_offer(pub, p.room_id, p.k, p.c, kNonce, enc, ct, sig->view())),
            DoorError::BadSignature);
  EXPECT_EQ(error_of(verify_door_offer(pub, p.room_id, p.k, p.o, nonce2, enc, ct, sig->view())),
            DoorError::BadSignature);
  EXPECT_EQ(error_of(verify_door_offer(pub, p.room_id, p.k, p.o, kNonce, enc2, ct, sig->view())),
            DoorError::BadSignature);
  EXPECT_EQ(error_of(verify_door_offer(pub, p.room_id, p.k, p.o, kNonce, enc, ct2, sig->view())),
            DoorError::BadSignature);
  EXPECT_EQ(error_of(verify_door_offer(pub, p.room_id, p.k, p.o, kNonce, enc, ct_longer, sig->view())),
            DoorError::BadSignature);
  // Another sender is refused by the binding before the signature is looked at.
  EXPECT_EQ(error_of(verify_door_offer(p.owner.public_key(), p.room_id, p.k, p.o, kNonce, enc, ct,
                                       sig->view())),
            DoorError::WrongParticipants);
  // "AAAA" is valid base64 but stands for three bytes, not 64, so it is refused as a text before
  // any signature is checked.
  EXPECT_EQ(error_of(verify_door_offer(pub, p.room_id, p.k, p.o, kNonce, enc, ct, "AAAA")),
            DoorError::BadSignatureText);
}

// Signing refuses the same faults as verifying, so no signature is ever made over a statement with
// wrong participants or field lengths.
TEST(DoorOfferSignature, RefusesParticipantsAndFields) {
  Parties p;
  const auto enc = test::pattern<32>(0x30);
  const std::vector<std::uint8_t> ct(40, 0x41);
  // One byte above 65535, the largest length that 16 bits can express.
  const std::string long_room(65536, 'R');
  struct Case {
    std::string_view name;
    std::string_view sender, recipient, room;
    ByteView nonce, enc, ct;
    DoorError want;
  };
  const std::vector<std::uint8_t> ct15(15), ct513(513);
  // Each row has a single fault. The second has two proper, different ids, but the sender is not
  // derived from the signing key. In the third, substr is taken on a string_view, so the result
  // points into p.o; on the std::string it would be a temporary, gone before the loop runs.
  const Case cases[] = {
      {"equal ids", p.k, p.k, p.room_id, kNonce, enc, ct, DoorError::WrongParticipants},
      {"sender not the signer", p.o, p.c, p.room_id, kNonce, enc, ct, DoorError::WrongParticipants},
      {"legacy recipient", p.k, std::string_view(p.o).substr(0, 10), p.room_id, kNonce, enc, ct,
       DoorError::WrongParticipants},
      {"enc of 31 bytes", p.k, p.o, p.room_id, kNonce, ByteView(enc).first(31), ct,
       DoorError::BadField},
      {"nonce of 31 bytes", p.k, p.o, p.room_id, ByteView(kNonce).first(31), enc, ct,
       DoorError::BadField},
      {"ciphertext of 15 bytes", p.k, p.o, p.room_id, kNonce, enc, ct15, DoorError::BadField},
      {"ciphertext of 513 bytes", p.k, p.o, p.room_id, kNonce, enc, ct513, DoorError::BadField},
      {"room id over 65535 bytes", p.k, p.o, long_room, kNonce, enc, ct, DoorError::BadField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(sign_door_offer(p.knocker, c.room, c.sender, c.recipient, c.nonce, c.enc, c.ct)),
              c.want);
  }
}

TEST(DoorChallenge, BindTagProvesTheRoomSecret) {
  Parties p;
  const auto door = DoorKeyPair::derive(as_bytes("attempt key"));
  const auto& rpk = door.public_key();
  // The owner sends the challenge and the knocker receives it, so the ids stand the other way
  // round than in an offer. The tag is keyed with the room's bind key, while the signature is made
  // with the owner's identity key.
  auto signed_challenge =
      sign_door_challenge(p.owner, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk);
  ASSERT_TRUE(signed_challenge);
  const auto& tag = signed_challenge->bind_tag;
  const auto& sig = signed_challenge->signature;
  const auto& pub = p.owner.public_key();
  EXPECT_TRUE(verify_door_challenge(pub, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk, tag,
                                    sig.view()));

  // A member of another room: valid signature, wrong bind key.
  const auto other = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUW");
  EXPECT_EQ(error_of(verify_door_challenge(pub, other.bind_key, p.room_id, p.o, p.k, kNonce, rpk,
                                           tag, sig.view())),
            DoorError::BindTagMismatch);
  // Made for recipient k, presented to c: the ids are inside the tag and the statement.
  EXPECT_EQ(error_of(verify_door_challenge(pub, p.room.bind_key, p.room_id, p.o, p.c, kNonce, rpk,
                                           tag, sig.view())),
            DoorError::BindTagMismatch);
  // A correct tag with an 87-character signature text.
  EXPECT_EQ(error_of(verify_door_challenge(pub, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk,
                                           tag, sig.view().substr(1))),
            DoorError::BadSignatureText);
  // A correct tag with one character of the signature changed.
  auto forged = sig.str();
  // Picks a character that is sure to differ from the present one. The first character carries six
  // data bits, so the text still decodes to 64 bytes, but to different ones; hence BadSignature
  // and not BadSignatureText.
  forged[0] = forged[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(error_of(verify_door_challenge(pub, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk,
                                           tag, forged)),
            DoorError::BadSignature);
  // A tag of the wrong length is a bad field, not a mismatch, so it is refused before tags are
  // compared.
  EXPECT_EQ(error_of(verify_door_challenge(pub, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk,
                                           ByteView(tag).first(31), sig.view())),
            DoorError::BadField);
  EXPECT_EQ(error_of(sign_door_challenge(p.owner, p.room.bind_key, p.room_id, p.o, p.o, kNonce, rpk)),
            DoorError::WrongParticipants);
  EXPECT_EQ(error_of(sign_door_challenge(p.owner, p.room.bind_key, p.room_id, p.o, p.k, kNonce,
                                         ByteView(rpk).first(16))),
            DoorError::BadField);
}

// With two faults at once, the earlier check decides the kind.
TEST(DoorVerification, ChecksRunInOrder) {
  Parties p;
  const auto enc = test::pattern<32>(0x30);
  const std::vector<std::uint8_t> ct(40, 0x41);
  // Stands in for a door public key without being derived from a pair; signing a challenge accepts
  // it at this length.
  const auto rpk = test::pattern<32>(0x50);
  auto offer_sig = sign_door_offer(p.knocker, p.room_id, p.k, p.o, kNonce, enc, ct);
  auto challenge = sign_door_challenge(p.owner, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk);
  ASSERT_TRUE(offer_sig);
  ASSERT_TRUE(challenge);
  const auto& tag = challenge->bind_tag;
  // Keeps its 32 bytes, so it passes the length check and fails the comparison. The short tag
  // below fails at the length already.
  auto wrong_tag = tag;
  wrong_tag[0] ^= 1;
  const ByteView short_enc = ByteView(enc).first(31);
  const ByteView short_tag = ByteView(tag).first(31);
  const std::string short_sig(challenge->signature.view().substr(1));
  const auto& knocker = p.knocker.public_key();
  const auto& owner = p.owner.public_key();

  // The calls differ too much for one loop, so each result is computed while the table is built
  // and the loop merely compares.
  struct Case {
    std::string_view name;
    std::optional<DoorError> got;
    DoorError want;
  };
  // Taken together, the rows fix the order: participants, then field lengths, then the bind tag of
  // a challenge, then the signature text. Swapping two of these checks changes the error that a
  // caller sees.
  const Case cases[] = {
      {"offer: equal ids and a short enc",
       error_of(verify_door_offer(knocker, p.room_id, p.k, p.k, kNonce, short_enc, ct,
                                  offer_sig->view())),
       DoorError::WrongParticipants},
      {"offer: short enc and a bad signature text",
       error_of(verify_door_offer(knocker, p.room_id, p.k, p.o, kNonce, short_enc, ct, "AAAA")),
       DoorError::BadField},
      {"challenge: another signer and a short tag",
       error_of(verify_door_challenge(knocker, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk,
                                      short_tag, challenge->signature.view())),
       DoorError::WrongParticipants},
      {"challenge: short tag and a bad signature text",
       error_of(verify_door_challenge(owner, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk,
                                      short_tag, short_sig)),
       DoorError::BadField},
      {"challenge: wrong tag and a bad signature text",
       error_of(verify_door_challenge(owner, p.room.bind_key, p.room_id, p.o, p.k, kNonce, rpk,
                                      wrong_tag, short_sig)),
       DoorError::BindTagMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(DoorOfferSignature, SignerKeyThatIsNoPointIsBadKey) {
  Parties p;
  std::array<std::uint8_t, 32> no_point{};
  // The condition runs before the body, so the all-zero value is tried first, then 2, 3 and so on.
  // If y reaches 19 the loop ends with 18 written but not yet checked, and the assertion below
  // covers that case.
  for (std::uint8_t y = 2; y < 19 && check_ed25519_point(no_point) != PointForm::NotPoint; ++y)
    no_point[0] = y;
  ASSERT_EQ(check_ed25519_point(no_point), PointForm::NotPoint);
  // The handle's own participant id is the sender, so only the key itself is wrong.
  const auto handle = PublicKeyHandle::encode(no_point);
  const std::string sender = ParticipantId::from_public_key_handle(handle).str();
  const std::vector<std::uint8_t> ct(16);
  const auto enc = test::pattern<32>(2);
  // A well-formed signature, though made by another key over another sender. Verification answers
  // BadKey and not BadSignature, so the faulty key is what gets reported.
  auto sig = sign_door_offer(p.knocker, p.room_id, p.k, p.o, kNonce, enc, ct);
  ASSERT_TRUE(sig);
  EXPECT_EQ(error_of(verify_door_offer(handle, p.room_id, sender, p.o, kNonce, enc, ct, sig->view())),
            DoorError::BadKey);
}

}  // namespace
}  // namespace qev::crypto
