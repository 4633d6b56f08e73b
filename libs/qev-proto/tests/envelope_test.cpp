// The signaling envelope: written form, decoding order, checks per type and
// direction, door payloads.
#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"
#include "qev/proto/envelope.hpp"

namespace qev::proto {
namespace {

using namespace qev::proto::test;

// An offer that passes the outbound checks. Tests take a fresh copy and spoil one member, so an
// error can be traced to that edit.
Envelope offer() {
  return Envelope::description(DescriptionKind::Offer, kRoom, kAlice, kBob, "v=0\r\n", kPubkey, kSig);
}

// The 22 ciphertext characters carry 132 bits, which is 16 bytes and 4 spare zero bits. That is
// the shortest ciphertext the payload accepts.
Envelope door_offer() {
  DoorOfferPayload p{kKey32, kKey32, std::string(22, 'A')};
  return Envelope::door_offer(kRoom, kAlice, kBob, p, kPubkey, kSig);
}

// The payload members are, in order, the attempt nonce, the recipient key and the bind tag. One
// 43-character text serves for the three because each is 32 bytes in the same encoding.
Envelope door_challenge() {
  return Envelope::door_challenge(kRoom, kAlice, kBob, DoorChallengePayload{kKey32, kKey32, kKey32}, kPubkey, kSig);
}

// Each envelope is written, read back, compared and written again. Equal values alone would not
// show a change of member order or escaping; the second text has to match the first byte for byte.
TEST(EnvelopeWrite, CanonicalTextsRoundTripByteForByte) {
  Participant p = alice();
  // The seed is optional. It is set here so that the round trip covers it, while the fixed join
  // text further down uses a plain alice() and shows it omitted.
  p.ovidraSeed = "a1_0123";
  p.displayName = kSealed;
  // The middle member stays unset and the line index is 0. The expected text below omits the first
  // and writes the second, so zero is not treated as absent.
  IceCandidate cand{"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::nullopt, 0};
  ReactionPayload reaction{"r1", kSealed, "2024-01-01T00:00:00Z"};
  // The order matters to the end of this test, which picks the answer envelope by its index, 4.
  // Insert new cases after it or adjust that index.
  const Envelope cases[] = {
      Envelope::join(kRoom, p),
      Envelope::leave(kRoom, kAlice),
      Envelope::ice(kRoom, kAlice, kBob, cand),
      offer(),
      Envelope::description(DescriptionKind::Answer, kRoom, kAlice, kBob, "v=0\r\na=\"x\"\\\x01", kPubkey, kSig),
      Envelope::reaction_to(kRoom, kAlice, kBob, reaction),
      door_offer(),
      door_challenge(),
  };
  for (const auto& e : cases) {
    auto written = e.to_json();
    ASSERT_TRUE(written.ok()) << text(e.type) << ": " << error_text(written);
    // Reading back needs the inbound direction: a join and a leave are outbound only.
    auto back = Envelope::read_json(*written);
    ASSERT_TRUE(back.ok()) << *written;
    EXPECT_EQ(back.value(), e) << *written;
    auto again = back->to_json();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *written);
  }
  // Fixes the member order of a join and shows that unset optional members leave no trace, neither
  // as null nor as an empty string.
  EXPECT_EQ(*Envelope::join(kRoom, alice()).to_json(),
            R"({"type":"join","roomId":"ABCDEFGH2345","from":")" + kAlice + R"(","participant":{"id":")" + kAlice +
                R"(","displayName":")" + kSealed + R"(","isMuted":false,"isCameraEnabled":true}})");
  EXPECT_EQ(*Envelope::ice(kRoom, kAlice, kBob, cand).to_json(),
            R"({"type":"ice","roomId":"ABCDEFGH2345","from":")" + kAlice + R"(","to":")" + kBob +
                R"(","candidate":{"sdp":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMLineIndex":0}})");
  auto escaped = cases[4].to_json();
  EXPECT_NE(escaped->find(R"("sdp":"v=0\r\na=\"x\"\\\u0001")"), std::string::npos) << *escaped;
}

TEST(EnvelopeWrite, RefusesOversizeOfferAndUnwritableText) {
  Envelope big = offer();
  // The sdp alone fills the limit, so the surrounding members are certain to push the frame over
  // it.
  big.sdp = std::string(262144, 'x');
  auto r = big.to_json();
  ASSERT_FALSE(r.ok());
  // Compares the error's kind and limit instead of its text, so the exact frame size does not have
  // to be worked out here.
  EXPECT_EQ(r.error().kind, ProtocolErrorKind::TooLarge);
  EXPECT_EQ(r.error().limit, 262144u);

  // The 4096-byte door limit cannot be reached on writing: every member of a
  // door envelope that passes its checks has a fixed or bounded length, and the
  // largest one (a ciphertext of 683 characters) gives 1105 bytes. The limit
  // guards received frames (EnvelopeDecode pads one past it).
  Envelope door = door_offer();
  // 683 characters decode to 512 bytes, the longest ciphertext allowed, with 2 bits to spare.
  door.doorOffer->ciphertext = std::string(683, 'A');
  auto d = door.to_json();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->size(), 1105u);
  Envelope bad_utf8 = offer();
  // The byte 0xff cannot occur in UTF-8. The failure surfaces as a JSON data error and not as an
  // invalid `sdp` field.
  bad_utf8.sdp = "v=0\xff";
  EXPECT_EQ(error_text(bad_utf8.to_json()), "malformed JSON frame (Data)");
}

// As in the control-channel test, frames that break several rules show which check answers first:
// size, depth, JSON shape, then the inbound rules of validation.
TEST(EnvelopeDecode, ChecksRunInOrder) {
  struct Case {
    std::string_view name;
    std::string frame;
    std::string want;
  };
  const std::string p5 = R"({"id":"a","displayName":"b","isMuted":false,"isCameraEnabled":false})";
  // Builds a presence frame with n copies of one participant, to probe both ends of the list
  // limit. Five pass, six are an invalid value, and zero counts as a missing field.
  auto presence = [&](int n) {
    std::string s = R"({"type":"presence","roomId":"R","participants":[)";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + p5;
    return s + "]}";
  };
  std::string exact(262144, ' ');
  std::string head = R"({"type":"leave","roomId":"R"})";
  // Overwrites the first spaces without changing the length, so the frame stays at 262144 bytes.
  // Spaces after a JSON value are allowed, and decoding gets as far as the direction check.
  exact.replace(0, head.size(), head);
  std::string door_text = *door_offer().to_json();
  // Pads a valid door frame with trailing spaces. The requested size must not be below the text's
  // own 444 bytes, since the unsigned subtraction would wrap around.
  auto padded_door = [&](std::size_t size) {
    std::string s = door_text;
    s.append(size - s.size(), ' ');
    return s;
  };
  // Inbound rules are looser than outbound ones: a lower-case room id, short peer ids, an offer
  // without pubkey and a plain-text reaction pass. A door payload on an ordinary offer is refused
  // before the room id is looked at, because that frame also has an empty roomId and the error
  // names the payload. Type names match by case, so `JOIN` fails as JSON data.
  const Case cases[] = {
      {"empty", "", "frame is empty"},
      {"262145 bytes", std::string(262145, ' '), "frame of 262145 bytes exceeds the limit of 262144 bytes"},
      {"262144 bytes pass the size check", exact, "message type `leave` is not allowed in this direction"},
      {"17 levels, not even JSON", std::string(17, '[') + "x", "JSON frame nests deeper than 16 levels"},
      {"16 levels pass the pre-scan", std::string(16, '['), "malformed JSON frame (Data)"},
      {"JOIN", R"({"type":"JOIN","roomId":"R"})", "malformed JSON frame (Data)"},
      {"participant without isMuted",
       R"({"type":"presence","roomId":"R","participants":[{"id":"a","displayName":"b","isCameraEnabled":false}]})",
       "malformed JSON frame (Data)"},
      {"door of 4096 bytes", padded_door(4096), "<ok>"},
      {"door of 4097 bytes", padded_door(4097), "frame of 4097 bytes exceeds the limit of 4096 bytes"},
      {"empty roomId", R"({"type":"error","roomId":"","error":"x"})", "field `roomId` is missing"},
      {"lower-case roomId inbound", R"({"type":"error","roomId":"abcdefgh2345","error":"x"})", "<ok>"},
      {"join inbound", R"({"type":"join","roomId":"R"})", "message type `join` is not allowed in this direction"},
      {"door payload on offer", R"({"type":"offer","roomId":"","doorOffer":{"attemptNonce":"","enc":"","ciphertext":""}})",
       "field `door payload type` has an invalid value"},
      {"presence of 5", presence(5), "<ok>"},
      {"presence of 6", presence(6), "field `participants` has an invalid value"},
      {"presence of 0", presence(0), "field `participants` is missing"},
      {"offer without pubkey inbound", R"({"type":"offer","roomId":"R","from":"a","to":"b","sdp":"s"})", "<ok>"},
      {"ice without from inbound",
       R"({"type":"ice","roomId":"R","to":"b","candidate":{"sdp":"c","sdpMLineIndex":0}})", "field `from` is missing"},
      {"error without text", R"({"type":"error","roomId":"R"})", "field `error` is missing"},
      {"plain-text reaction inbound",
       R"({"type":"reaction","roomId":"R","from":"a","reaction":{"id":"1","emoji":"x","sentAt":"t"}})", "<ok>"},
  };
  // error_text gives "<ok>" for success, so accepted and refused frames share one table.
  for (const auto& c : cases) EXPECT_EQ(error_text(Envelope::decode(c.frame)), c.want) << c.name;
}

// Calls validate directly, without JSON, so it can try envelopes that the writer would refuse and
// apply outbound and inbound rules to the same value.
TEST(EnvelopeValidate, RulesPerTypeAndDirection) {
  using Edit = std::function<void(Envelope&)>;
  struct Case {
    std::string_view name;
    Envelope base;
    // Changes a copy of the base in place. Rows whose base is already the case to test pass an
    // empty function.
    Edit edit;
    EnvelopeDirection dir;
    std::string want;
  };
  const auto out = EnvelopeDirection::Outbound;
  const auto in = EnvelopeDirection::Inbound;
  // Base for the join rows. A join's `from` has to equal its participant's id, so the row with a
  // bad id also clears `from`; otherwise two rules would be broken at once.
  Envelope join = Envelope::join(kRoom, alice());
  // Names both sides, although a reaction may also go out without `to`. The one-character id and
  // time are enough, since the row without a recipient passes outbound.
  Envelope reaction = Envelope::reaction_to(kRoom, kAlice, kBob, ReactionPayload{"1", kSealed, "t"});
  // Encoded members are checked by their decoded form. A 43-character nonce carries 258 bits for
  // 32 bytes, so the last two bits must be zero: a final `A` (0) passes, while a final `B` (1)
  // sets one and fails. For ciphertext, 20 characters give 15 bytes and 684 give 513, just outside
  // 16 to 512. The display name with 36 characters after its prefix gives 27 bytes, one less than
  // kSealed. Door envelopes also refuse the short ids that a leave accepts, and that error names
  // `to` even when `from` is the short one.
  const Case cases[] = {
      {"presence outbound", join, [](Envelope& e) { e.type = EnvelopeType::Presence; }, out,
       "message type `presence` is not allowed in this direction"},
      {"lower-case room outbound", join, [](Envelope& e) { e.roomId = "abcdefgh2345"; }, out,
       "field `roomId` has an invalid value"},
      {"upper-case from", Envelope::leave(kRoom, "0123456789ABCDEF0123456789ABCDEF"), [](Envelope&) {}, out,
       "field `from` has an invalid value"},
      {"10-character from", Envelope::leave(kRoom, "0123456789"), [](Envelope&) {}, out, "<ok>"},
      {"empty from", Envelope::leave(kRoom, ""), [](Envelope&) {}, out, "field `from` has an invalid value"},
      {"join without participant", join, [](Envelope& e) { e.participant.reset(); }, out,
       "field `participant` is missing"},
      {"join with bad id", join, [](Envelope& e) { e.participant->id = "x"; e.from.reset(); }, out,
       "field `participant` has an invalid value"},
      {"join from differs", join, [](Envelope& e) { e.from = kBob; }, out, "field `from` has an invalid value"},
      {"display name of 27 bytes", join, [](Envelope& e) { e.participant->displayName = "s1:" + std::string(36, 'A'); },
       out, "field `displayName` has an invalid value"},
      {"join may carry a signature", join, [](Envelope& e) { e.pubkey = "x"; e.sig = "y"; }, out, "<ok>"},
      {"offer without pubkey", offer(), [](Envelope& e) { e.pubkey.reset(); }, out, "field `pubkey` is missing"},
      {"offer without pubkey inbound", offer(), [](Envelope& e) { e.pubkey.reset(); }, in, "<ok>"},
      {"offer with 87-char sig", offer(), [](Envelope& e) { e.sig = kSig.substr(1); }, out,
       "field `sig` has an invalid value"},
      {"offer to a bad id", offer(), [](Envelope& e) { e.to = "B"; }, out, "field `to` has an invalid value"},
      {"offer without sdp", offer(), [](Envelope& e) { e.sdp = ""; }, in, "field `sdp` is missing"},
      {"ice without candidate sdp", Envelope::ice(kRoom, kAlice, kBob, IceCandidate{}), [](Envelope&) {}, out,
       "field `candidate` is missing"},
      {"reaction id of 81 bytes", reaction, [](Envelope& e) { e.reaction->id = std::string(81, 'i'); }, out,
       "field `reaction` has an invalid value"},
      {"reaction empty sentAt", reaction, [](Envelope& e) { e.reaction->sentAt = ""; }, in,
       "field `reaction` has an invalid value"},
      {"reaction emoji of 513 bytes", reaction, [](Envelope& e) { e.reaction->emoji = std::string(513, 'e'); }, in,
       "field `reaction` has an invalid value"},
      {"plain reaction outbound", reaction, [](Envelope& e) { e.reaction->emoji = "x"; }, out,
       "field `reaction` has an invalid value"},
      {"reaction to itself", reaction, [](Envelope& e) { e.to = kAlice; }, out, "field `to` has an invalid value"},
      {"reaction to a legacy id", reaction, [](Envelope& e) { e.to = "0123456789"; }, out,
       "field `to` has an invalid value"},
      {"reaction to nobody", reaction, [](Envelope& e) { e.to.reset(); }, out, "<ok>"},
      {"door from a legacy id", door_offer(), [](Envelope& e) { e.from = "0123456789"; }, out,
       "field `to` has an invalid value"},
      {"door to itself", door_offer(), [](Envelope& e) { e.to = kAlice; }, in, "field `to` has an invalid value"},
      {"door with sdp", door_offer(), [](Envelope& e) { e.sdp = "x"; }, out, "field `door payload` has an invalid value"},
      {"door with bad sig", door_offer(), [](Envelope& e) { e.sig = "x"; }, out, "field `signature` has an invalid value"},
      {"door without sig", door_offer(), [](Envelope& e) { e.sig.reset(); }, out, "field `sig` is missing"},
      {"challenge carrying an offer", door_challenge(), [](Envelope& e) { e.doorOffer = DoorOfferPayload{}; }, out,
       "field `doorChallenge` has an invalid value"},
      {"offer carrying a challenge", door_offer(), [](Envelope& e) { e.doorChallenge = DoorChallengePayload{}; }, out,
       "field `doorOffer` has an invalid value"},
      {"challenge without payload", door_challenge(), [](Envelope& e) { e.doorChallenge.reset(); }, out,
       "field `doorChallenge` is missing"},
      {"nonce with spare bits", door_offer(), [](Envelope& e) { e.doorOffer->attemptNonce = std::string(42, 'A') + "B"; },
       out, "field `attemptNonce` has an invalid value"},
      {"nonce of 44 chars", door_challenge(), [](Envelope& e) { e.doorChallenge->attemptNonce = kKey32 + "A"; }, out,
       "field `attemptNonce` has an invalid value"},
      {"nonce padded", door_offer(), [](Envelope& e) { e.doorOffer->attemptNonce = std::string(42, 'A') + "="; }, out,
       "field `attemptNonce` has an invalid value"},
      {"bad bind tag", door_challenge(), [](Envelope& e) { e.doorChallenge->bindTag = "x"; }, out,
       "field `bindTag` has an invalid value"},
      {"bad enc", door_offer(), [](Envelope& e) { e.doorOffer->enc = "x"; }, out, "field `enc` has an invalid value"},
      {"ciphertext of 15 bytes", door_offer(), [](Envelope& e) { e.doorOffer->ciphertext = std::string(20, 'A'); }, out,
       "field `ciphertext` has an invalid value"},
      {"ciphertext of 513 bytes", door_offer(), [](Envelope& e) { e.doorOffer->ciphertext = std::string(684, 'A'); },
       out, "field `ciphertext` has an invalid value"},
  };
  for (const auto& c : cases) {
    // The table is const and several rows share a base, so the edit works on a copy.
    Envelope e = c.base;
    c.edit(e);
    EXPECT_EQ(error_text(e.validate(c.dir)), c.want) << c.name;
  }
}

// Room ids are compared over their full length: a longer id with the same start and an id with a
// different last digit both fail, while lower-case letters match.
TEST(EnvelopeRoom, ComparesLettersWithoutCase) {
  Envelope e = Envelope::leave(kRoom, kAlice);
  EXPECT_TRUE(e.room_is("abcdefgh2345"));
  EXPECT_FALSE(e.room_is("abcdefgh23456"));
  EXPECT_FALSE(e.room_is("abcdefgh2346"));
}

// Covers the path between raw bytes and payload text in both directions, including text placed in
// the payload without going through create.
TEST(DoorPayloads, EncodeAndDecodeCanonicalBytes) {
  std::array<std::uint8_t, 32> nonce{}, enc{};
  // The nonce is marked in its first byte and enc in its last, so swapped members or reversed
  // bytes would show in the comparisons.
  nonce[0] = 1;
  enc[31] = 0xff;
  // One byte below and one above the accepted ciphertext lengths; the next loop takes the bounds
  // themselves, 16 and 512.
  for (std::size_t n : {15, 513}) {
    std::vector<std::uint8_t> ct(n, 7);
    EXPECT_EQ(error_text(DoorOfferPayload::create(nonce, enc, ct)), "field `ciphertext` has an invalid value");
  }
  for (std::size_t n : {16, 512}) {
    std::vector<std::uint8_t> ct(n, 7);
    // create returns a result because the ciphertext length can be wrong. The nonce and key are
    // fixed 32-byte arrays, so their lengths are settled by the type.
    auto p = DoorOfferPayload::create(nonce, enc, ct);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(*p->ciphertext_bytes(), ct);
    EXPECT_EQ(*p->enc_bytes(), Bytes(enc.begin(), enc.end()));
    EXPECT_EQ(*decode_attempt_nonce(*p), Bytes(nonce.begin(), nonce.end()));
  }
  // No result to check here: the three inputs are fixed-size arrays. The nonce is passed again as
  // the bind tag.
  auto c = DoorChallengePayload::create(nonce, enc, nonce);
  EXPECT_EQ(*c.recipient_key_bytes(), Bytes(enc.begin(), enc.end()));
  EXPECT_EQ(*c.bind_tag_bytes(), Bytes(nonce.begin(), nonce.end()));
  // Decoding repeats the check for spare bits, so a payload altered after create is refused too.
  c.bindTag = std::string(42, 'A') + "B";
  EXPECT_EQ(error_text(c.bind_tag_bytes()), "field `bindTag` has an invalid value");
  // No byte count encodes to 21 characters: 20 give 15 bytes, and the one left over holds 6 bits,
  // too few for another byte.
  DoorOfferPayload bad{kKey32, kKey32, std::string(21, 'A')};
  EXPECT_EQ(error_text(bad.ciphertext_bytes()), "field `ciphertext` has an invalid value");
}

}  // namespace
}  // namespace qev::proto
