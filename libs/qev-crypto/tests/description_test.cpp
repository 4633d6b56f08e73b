// Description signatures and the guard of replays and identity pins.
#include <gtest/gtest.h>

#include "qev/crypto/description.hpp"
#include "test_util.hpp"

namespace qev::crypto {
namespace {

using test::error_of;

// The text ends with a line feed, so a test that appends another line still has well-formed lines
// and differs from the original by that line alone.
constexpr std::string_view kSdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n";

// One room and two participants built from fixed seeds, so ids and signatures are the same in each
// run. The id strings are derived from the keys, and members are initialized in declaration order,
// so alice and bob must stay above a and b.
struct Call {
  RoomKeys room = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUV");
  IdentityKey alice = IdentityKey::from_seed(test::pattern<32>(0x51));
  IdentityKey bob = IdentityKey::from_seed(test::pattern<32>(0x52));
  std::string a = alice.participant_id().str();
  std::string b = bob.participant_id().str();
};

// A description from `key` to `to`, as a verifier receives it.
struct Received {
  std::string from, sdp, pubkey, sig;
  DescriptionKind kind;
  // Takes the fields as they are at the time of the call. Tests that alter a description change a
  // copy first and then call this.
  SignedDescription view() const { return {from, sdp, pubkey, sig, kind}; }
};

// Signs the text and packs the result. The sender id is derived from the signing key, so what
// comes out always names its real signer; a test that wants a false sender must overwrite `from`
// afterwards.
Received signed_by(const IdentityKey& key, const RoomKeys& room, std::string_view to,
                   DescriptionKind kind, std::string_view sdp) {
  auto s = sign_description(key, room, to, kind, sdp);
  return {key.participant_id().str(), std::string(sdp), s.pubkey.str(), s.sig.str(), kind};
}

TEST(DescriptionSignature, VerifiesOnlyForTheNamedRecipientRoomAndKind) {
  Call c;
  const auto d = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, kSdp);
  auto ok = verify_description_signature(c.room, c.b, d.view());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, c.alice.public_key());

  // Carol is a well-formed third participant. The room, text, kind and signature are unchanged, so
  // the refusal can come from nothing but the recipient id that the verifier puts into the
  // statement.
  const std::string carol = IdentityKey::from_seed(test::pattern<32>(0x53)).participant_id().str();
  EXPECT_EQ(error_of(verify_description_signature(c.room, carol, d.view())),
            SignatureError::BadSignature);
  auto as_answer = d;
  as_answer.kind = DescriptionKind::Answer;
  EXPECT_EQ(error_of(verify_description_signature(c.room, c.b, as_answer.view())),
            SignatureError::BadSignature);
  // The signature still covers the shorter text, so even a whole line added at the end has to
  // break it.
  auto changed_sdp = d;
  changed_sdp.sdp += "a=x\r\n";
  EXPECT_EQ(error_of(verify_description_signature(c.room, c.b, changed_sdp.view())),
            SignatureError::BadSignature);
  // A member of another room signs with the right key but the wrong room and bind key.
  const auto other_room = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUW");
  // The two room codes differ in their last letter alone, V against W. Sender, recipient, kind and
  // text are the same as in d, which leaves the room as the cause of the refusal.
  const auto foreign = signed_by(c.alice, other_room, c.b, DescriptionKind::Offer, kSdp);
  EXPECT_EQ(error_of(verify_description_signature(c.room, c.b, foreign.view())),
            SignatureError::BadSignature);
}

TEST(DescriptionSignature, ErrorKindsInOrder) {
  Call c;
  const auto d = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, kSdp);
  // A valid signature by Bob's key over a statement naming Alice as sender.
  const std::string bob_statement = description_signature_message(
      c.room, c.a, c.b, DescriptionKind::Offer, kSdp, c.bob.public_key().view());
  // The statement is built and signed by hand because sign_description takes no sender id, so it
  // offers no way to sign under somebody else's name.
  const auto impostor_sig =
      SignatureText::encode(c.bob.sign(tavro::support::as_bytes(bob_statement)));
  // Flip the lowest of the four spare bits of the last data character.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A signature of 64 bytes is 512 bits. Its base64 text has 86 data characters, or 516 bits, so
  // the last one, at index 85, carries four bits of no meaning. With those bits zero, a character
  // such as 'g' (32) becomes 'h' (33). A lenient decoder would return the same 64 bytes, so the
  // refusal must come from the strict reading of the text.
  std::string spare_bits = d.sig;
  spare_bits[85] = kAlphabet[kAlphabet.find(spare_bits[85]) ^ 1];

  struct Case {
    std::string_view name;
    SignedDescription in;
    SignatureError want;
  };
  // A missing field and an empty one give the same answer, Unsigned. In the last row the signature
  // is valid for its statement and its key, so the refusal rests on the sender id not belonging to
  // that key.
  const Case cases[] = {
      {"no sig", {d.from, d.sdp, d.pubkey, std::nullopt, d.kind}, SignatureError::Unsigned},
      {"no pubkey", {d.from, d.sdp, std::nullopt, d.sig, d.kind}, SignatureError::Unsigned},
      {"empty pubkey", {d.from, d.sdp, "", d.sig, d.kind}, SignatureError::Unsigned},
      {"empty sig", {d.from, d.sdp, d.pubkey, "", d.kind}, SignatureError::Unsigned},
      {"malformed pubkey", {d.from, d.sdp, d.pubkey.substr(1), d.sig, d.kind},
       SignatureError::BadKey},
      {"sig with spare bits", {d.from, d.sdp, d.pubkey, spare_bits, d.kind},
       SignatureError::BadSignatureText},
      {"another participant's key", {c.a, d.sdp, c.bob.public_key().view(), impostor_sig.view(), d.kind},
       SignatureError::WrongSigner},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of(verify_description_signature(c.room, c.b, k.in)), k.want);
  }
}

// The steps share one pin table and one record, so their order matters: the first acceptance pins
// Alice's key and leaves the entry that later steps run into.
TEST(DescriptionGuard, ReplayAndPinSequence) {
  Call c;
  IdentityPins pins;
  ReplayRecord record;
  const auto offer = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, kSdp);

  auto first = verify_signed_description(pins, record, c.room, c.b, offer.view());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pin, PinState::New);
  EXPECT_EQ(first->from, c.a);
  EXPECT_EQ(first->sdp, kSdp);
  EXPECT_EQ(first->kind, DescriptionKind::Offer);

  EXPECT_EQ(error_of(verify_signed_description(pins, record, c.room, c.b, offer.view())),
            SignatureError::Replayed);

  // The same text as the other kind is a different description.
  const auto answer = signed_by(c.alice, c.room, c.b, DescriptionKind::Answer, kSdp);
  // The signer has been pinned by the first call, so the state is Known this time, and the answer
  // adds a second entry under the same sender.
  auto second = verify_signed_description(pins, record, c.room, c.b, answer.view());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pin, PinState::Known);

  // Another key presented under Alice's id fails its signature before any pin
  // is consulted: its signer never made a statement naming Alice as sender.
  const auto mallory = IdentityKey::from_seed(test::pattern<32>(0x66));
  // This text has not been seen before, so the refusal below cannot be mistaken for a replay.
  auto impostor = signed_by(mallory, c.room, c.b, DescriptionKind::Offer, "v=0\r\n");
  impostor.from = c.a;
  EXPECT_EQ(error_of(verify_signed_description(pins, record, c.room, c.b, impostor.view())),
            SignatureError::BadSignature);
  // The two entries are the accepted offer and answer. Neither the replay nor the impostor added
  // one, so refused input cannot push out real history.
  EXPECT_EQ(record.entry_count(c.a), 2u);
}

TEST(DescriptionGuard, ChangedIdentityIsRefusedAndRecordsNothing) {
  Call c;
  IdentityPins pins;
  ReplayRecord record;
  // Pin another key under Alice's id, as if an earlier verified key had been seen.
  pins.pin(c.a, c.bob.public_key());
  // The offer is correctly signed and new to the record, so the conflicting pin is the one reason
  // left to refuse it.
  const auto offer = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, kSdp);
  EXPECT_EQ(error_of(verify_signed_description(pins, record, c.room, c.b, offer.view())),
            SignatureError::IdentityChanged);
  // The earlier pin survives: a valid signature by a new key does not replace it. The record stays
  // empty too, so the refused offer would not count as a replay later.
  EXPECT_EQ(*pins.find(c.a), c.bob.public_key());
  EXPECT_EQ(record.peer_count(), 0u);
}

TEST(DescriptionGuard, HistoryForgetsAfter256Descriptions) {
  Call c;
  IdentityPins pins;
  ReplayRecord record;
  const auto first = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, "sdp 0");
  ASSERT_TRUE(verify_signed_description(pins, record, c.room, c.b, first.view()));
  // Together with "sdp 0" this makes 256 accepted descriptions, which fills the history of one
  // sender without pushing anything out.
  for (int i = 1; i <= 255; ++i) {
    const auto d = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, "sdp " + std::to_string(i));
    ASSERT_TRUE(verify_signed_description(pins, record, c.room, c.b, d.view()));
  }
  EXPECT_EQ(error_of(verify_signed_description(pins, record, c.room, c.b, first.view())),
            SignatureError::Replayed);
  // The 257th description drops the oldest, "sdp 0", and the count stays at 256. The replay
  // refused just above did not renew that entry; otherwise "sdp 1" would have gone instead and the
  // last check would fail.
  const auto d256 = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, "sdp 256");
  ASSERT_TRUE(verify_signed_description(pins, record, c.room, c.b, d256.view()));
  EXPECT_EQ(record.entry_count(c.a), 256u);
  EXPECT_TRUE(verify_signed_description(pins, record, c.room, c.b, first.view()));
}

TEST(DescriptionGuard, PinTableHoldsAtMost64Participants) {
  Call c;
  IdentityPins pins;
  ReplayRecord record;
  for (std::uint8_t i = 0; i < 64; ++i) {
    // The start values run from 0x80 to 0xbf, so the cast loses nothing and none of them is
    // Alice's 0x51.
    const auto key = IdentityKey::from_seed(test::pattern<32>(static_cast<std::uint8_t>(0x80 + i)));
    const auto d = signed_by(key, c.room, c.b, DescriptionKind::Offer, kSdp);
    ASSERT_TRUE(verify_signed_description(pins, record, c.room, c.b, d.view()));
  }
  EXPECT_EQ(pins.size(), 64u);
  const auto d = signed_by(c.alice, c.room, c.b, DescriptionKind::Offer, kSdp);
  EXPECT_EQ(error_of(verify_signed_description(pins, record, c.room, c.b, d.view())),
            SignatureError::PinsFull);
  EXPECT_FALSE(pins.contains(c.a));
  EXPECT_EQ(record.peer_count(), 64u);

  // A released pin makes room; the order stays oldest first.
  const std::string oldest = pins.order().front();
  const std::string second = pins.order()[1];
  EXPECT_TRUE(pins.release(oldest));
  EXPECT_FALSE(pins.release(oldest));
  EXPECT_EQ(pins.order().front(), second);
  // The very description that was refused with PinsFull passes now, so that refusal did not leave
  // it in the record as seen.
  ASSERT_TRUE(verify_signed_description(pins, record, c.room, c.b, d.view()));
  EXPECT_EQ(pins.order().back(), c.a);
  EXPECT_EQ(pins.size(), 64u);
}

// Works on the record directly, without signatures. One digest serves throughout, so entries
// differ by peer and kind alone.
TEST(ReplayRecord, EvictsTheOldestUnpinnedPeerBeyond64) {
  const Digest digest{};
  // Adding 100 gives ids of equal length, from "peer100" to "peer164".
  auto id = [](int i) { return "peer" + std::to_string(100 + i); };
  const auto key = IdentityKey::from_seed(test::pattern<32>(1)).public_key();

  IdentityPins none;
  ReplayRecord plain;
  // The 65th peer, id(64), pushes out id(0), the oldest, and id(1) stays.
  for (int i = 0; i < 65; ++i) plain.record(id(i), DescriptionKind::Offer, digest, none);
  EXPECT_EQ(plain.peer_count(), 64u);
  EXPECT_FALSE(plain.contains(id(0), DescriptionKind::Offer, digest));
  EXPECT_TRUE(plain.contains(id(1), DescriptionKind::Offer, digest));

  // Recording again makes a peer the most recent one.
  ReplayRecord touched;
  for (int i = 0; i < 64; ++i) touched.record(id(i), DescriptionKind::Offer, digest, none);
  // id(0) moves behind id(63), so id(1) is now the oldest and gives way to id(64). The earlier
  // Offer entry of id(0) is kept, since an eviction takes a whole peer and a new entry does not
  // replace the old ones.
  touched.record(id(0), DescriptionKind::Answer, digest, none);
  touched.record(id(64), DescriptionKind::Offer, digest, none);
  EXPECT_TRUE(touched.contains(id(0), DescriptionKind::Offer, digest));
  EXPECT_FALSE(touched.contains(id(1), DescriptionKind::Offer, digest));

  // Pinned peers are skipped; when every older peer is pinned the newest unpinned goes.
  IdentityPins pinned;
  for (int i = 0; i < 64; ++i) pinned.pin(id(i), key);
  ReplayRecord guarded;
  // Peers 0 to 63 are pinned, so id(64) is the one candidate for eviction. A call to record() can
  // therefore drop the very entry it was given.
  for (int i = 0; i < 65; ++i) guarded.record(id(i), DescriptionKind::Offer, digest, pinned);
  EXPECT_EQ(guarded.peer_count(), 64u);
  EXPECT_TRUE(guarded.contains(id(0), DescriptionKind::Offer, digest));
  EXPECT_FALSE(guarded.contains(id(64), DescriptionKind::Offer, digest));
}

TEST(DescriptionKind, TextRoundTrip) {
  for (auto kind : {DescriptionKind::Offer, DescriptionKind::Answer})
    EXPECT_EQ(parse_description_kind(text(kind)), kind);
  // Parsing is case-sensitive, and an unknown text gives nullopt, not a default kind.
  EXPECT_EQ(parse_description_kind("Offer"), std::nullopt);
}

}  // namespace
}  // namespace qev::crypto
