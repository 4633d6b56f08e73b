// Reactions: the allowed emoji, the signed and sealed record, its binding to
// room, sender and recipient, and the book's sequence guard and bounds.
#include <gtest/gtest.h>

#include <array>

#include "qev/engine/reaction.hpp"

namespace qev::engine {
namespace {

constexpr std::string_view kLike = "\xF0\x9F\x91\x8D";
constexpr std::string_view kUuid = "0b6f1d1c-3a57-4b8e-9c4f-2d8e6a1b7c90";

crypto::IdentityKey key_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::IdentityKey::from_seed(seed);
}

// A sequence number joined to one fixed UUID. As the UUID is the same in all of them, two ids
// differ only by their number, which is what the book orders a sender's reactions by.
std::string rid(std::uint64_t n) {
  return std::to_string(n) + ":" + std::string(kUuid);
}

TEST(Reaction, OnlyTheSixExactEmojiAreAllowed) {
  for (std::string_view e : {"\xF0\x9F\x91\x8D", "\xE2\x9D\xA4\xEF\xB8\x8F", "\xF0\x9F\x98\x82",
                             "\xF0\x9F\x8E\x89", "\xF0\x9F\x91\x8F", "\xF0\x9F\xA4\xAF"})
    EXPECT_TRUE(is_allowed_reaction(e));
  for (std::string_view e : {"", "\xE2\x9D\xA4",                  // heart without the selector
                             "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",  // thumbs up with a skin tone
                             "\xF0\x9F\x91\x8D\xEF\xB8\x8F",      // a selector where none belongs
                             "\xF0\x9F\x91\x8E", "abcd", ":)"})
    EXPECT_FALSE(is_allowed_reaction(e)) << e.size();
}

TEST(Reaction, SigningMessageEscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(kReactionLabel.size(), 15u);
  const auto m = build_reaction_message("room", "a\"b", "c\\d", "1:x\n\x01", "t", "\xC3\xA9");
  EXPECT_EQ(
      m,
      "[\"qev/reaction/v1\",\"room\",\"a\\\"b\",\"c\\\\d\",\"1:x\\n\\u0001\",\"t\",\"\xC3\xA9\"]");
}

TEST(Reaction, IdAndTimeFormats) {
  auto uuid = proto::Uuid::parse(kUuid);
  ASSERT_TRUE(uuid);
  EXPECT_EQ(make_reaction_id(12, *uuid), "12:" + std::string(kUuid));
  using namespace std::chrono;
  const sys_time<milliseconds> t = sys_days{2026y / January / 31} + 9h + 5min + 7s + 42ms;
  // Digits below the millisecond are cut, not rounded: 42.999 ms prints as .042.
  EXPECT_EQ(format_sent_at(t + 999us), "2026-01-31T09:05:07.042Z");
  EXPECT_EQ(format_sent_at(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms),
            "1999-12-31T23:59:59.999Z");
}

TEST(Reaction, RecordReadsAsObjectOrArrayAndRefusesOtherShapes) {
  SignedReaction r{std::string(kLike), "key", {}};
  // Gives 0, 4, 8 up to 63 * 4 = 252, so each value fits a byte and all differ; a dropped or
  // swapped byte would show in the round trip below.
  for (std::size_t i = 0; i < r.signature.size(); ++i)
    r.signature[i] = static_cast<std::uint8_t>(i * 4);
  const auto text = write_signed_reaction(r);
  EXPECT_TRUE(text.starts_with("{\"emoji\":\"" + std::string(kLike) +
                               "\",\"pubkey\":\"key\",\"signature\":[0,4,8,"));
  EXPECT_EQ(text.substr(text.size() - 10), ",248,252]}");
  EXPECT_EQ(read_signed_reaction(text).value(), r);

  // One 0 and 63 ones make the 64 numbers a signature needs. The variants below cut off the final
  // ",1]" for 63 numbers, add one for 65, or put 256, which no byte can hold, in place of the
  // leading 0.
  std::string sig = "[0";
  for (int i = 1; i < 64; ++i) sig += ",1";
  sig += "]";
  const auto shortsig = sig.substr(0, sig.size() - 3) + "]";
  const auto longsig = sig.substr(0, sig.size() - 1) + ",1]";
  const auto high = "[256" + sig.substr(2);
  EXPECT_TRUE(read_signed_reaction("[\"e\",\"k\"," + sig + "] ").ok());
  EXPECT_TRUE(
      read_signed_reaction("{\"signature\":" + sig + ",\"pubkey\":\"k\",\"emoji\":\"e\"}").ok());
  for (const std::string& bad : std::vector<std::string>{
           "{\"emoji\":\"e\",\"pubkey\":\"k\",\"signature\":" + shortsig + "}",
           "{\"emoji\":\"e\",\"pubkey\":\"k\",\"signature\":" + longsig + "}",
           "{\"emoji\":\"e\",\"pubkey\":\"k\",\"signature\":" + high + "}",
           "{\"emoji\":\"e\",\"pubkey\":\"k\"}",
           "{\"emoji\":\"e\",\"emoji\":\"e\",\"pubkey\":\"k\",\"signature\":" + sig + "}",
           "{\"emoji\":\"e\",\"pubkey\":\"k\",\"signature\":" + sig + ",\"x\":1}",
           "[\"e\",\"k\"]",
           "[\"e\",\"k\"," + sig + ",1]",
           "[\"e\",\"k\"," + sig + "] x",
           std::string("\"e\""),
       })
    EXPECT_FALSE(read_signed_reaction(bad).ok()) << bad;
}

struct Call {
  crypto::RoomKeys room = crypto::RoomKeys::derive("ABCDE-FGHJK-LMNPQ-RSTUV");
  crypto::IdentityKey alice = key_of(1), bob = key_of(2), carol = key_of(3);
  std::string a() const { return alice.participant_id().str(); }
  std::string b() const { return bob.participant_id().str(); }
  std::string c() const { return carol.participant_id().str(); }
};

TEST(Reaction, OneSignedEnvelopePerPeerOpensOnlyForItsRecipient) {
  Call call;
  const std::string sent_at = "2026-01-31T09:05:07.042Z";
  auto to_b = make_signed_reaction(call.alice, call.room, call.b(), rid(1), kLike, sent_at);
  auto to_c = make_signed_reaction(call.alice, call.room, call.c(), rid(1), kLike, sent_at);
  ASSERT_TRUE(to_b.ok() && to_c.ok());
  EXPECT_EQ(to_b->id, rid(1));
  EXPECT_EQ(to_b->sentAt, sent_at);
  EXPECT_TRUE(to_b->emoji.starts_with("s1:"));
  EXPECT_LT(to_b->emoji.size(), 512u);
  EXPECT_EQ(open_signed_reaction(call.a(), *to_b, call.room, call.b()).value(), kLike);
  EXPECT_EQ(open_signed_reaction(call.a(), *to_c, call.room, call.c()).value(), kLike);
  // The recipient is signed: a copy re-addressed to Carol fails there.
  EXPECT_EQ(open_signed_reaction(call.a(), *to_b, call.room, call.c()).error(),
            ReactionError::BadSignature);
  // The sealed text is bound to sender, id and time.
  EXPECT_EQ(open_signed_reaction(call.c(), *to_b, call.room, call.b()).error(),
            ReactionError::OpenFailed);
  // Only the id changes here, and that alone stops the text from opening, because the id is part
  // of the data the seal is bound to.
  auto moved = *to_b;
  moved.id = rid(2);
  EXPECT_EQ(open_signed_reaction(call.a(), moved, call.room, call.b()).error(),
            ReactionError::OpenFailed);
  auto other_room = crypto::RoomKeys::derive("VUTSR-QPNML-KJHGF-EDCBA");
  EXPECT_EQ(open_signed_reaction(call.a(), *to_b, other_room, call.b()).error(),
            ReactionError::OpenFailed);
  EXPECT_EQ(make_signed_reaction(call.alice, call.room, call.b(), rid(1), "\xE2\x9D\xA4", sent_at)
                .error(),
            ReactionError::NotAllowed);
}

TEST(Reaction, RecordSignedByAnotherKeyThanTheSendersIsRefused) {
  Call call;
  // Carol signs a reaction, and it is sealed under Alice's name.
  const auto message =
      build_reaction_message(call.room.room_id.view(), call.a(), call.b(), rid(1), "t", kLike);
  // Carol's signature is valid for the message and the record carries her own public key, so what
  // remains to refuse is that this key does not belong to the id of the claimed sender, Alice.
  SignedReaction r{std::string(kLike), call.carol.public_key().str(),
                   call.carol.sign(tavro::support::as_bytes(message))};
  // Must match byte for byte the associated data the opening side builds: label, sender, id and
  // time joined by '|'. Otherwise the seal would fail first and the test would see OpenFailed
  // instead of WrongSigner. The recipient is absent, which is why a re-addressed copy still opens
  // and falls at the signature.
  const auto ad = std::string(kReactionSealLabel) + "|" + call.a() + "|" + rid(1) + "|t";
  auto sealed =
      crypto::seal_text(write_signed_reaction(r), call.room.seal_key, tavro::support::as_bytes(ad));
  ASSERT_TRUE(sealed.ok());
  proto::ReactionPayload p{rid(1), sealed->str(), "t"};
  EXPECT_EQ(open_signed_reaction(call.a(), p, call.room, call.b()).error(),
            ReactionError::WrongSigner);
  // Not a record at all.
  auto junk = crypto::seal_text("{}", call.room.seal_key, tavro::support::as_bytes(ad));
  p.emoji = junk->str();
  EXPECT_EQ(open_signed_reaction(call.a(), p, call.room, call.b()).error(),
            ReactionError::BadRecord);
}

TEST(ReactionBook, ReactionIdForms) {
  struct Case {
    std::string id;
    std::optional<std::uint64_t> sequence;
  };
  const std::string u(kUuid);
  // The number must be from 1 to the largest 64-bit value; one more overflows and gives nothing
  // rather than wrapping to 0. A leading plus and a UUID in braces are accepted; a minus sign, a
  // space or a missing UUID is not.
  for (const auto& c : std::vector<Case>{
           {"1:" + u, 1},
           {"+7:" + u, 7},
           {"18446744073709551615:" + u, UINT64_MAX},
           {"18446744073709551616:" + u, std::nullopt},
           {"0:" + u, std::nullopt},
           {"+:" + u, std::nullopt},
           {"-1:" + u, std::nullopt},
           {"1 :" + u, std::nullopt},
           {":" + u, std::nullopt},
           {"1", std::nullopt},
           {"1:not-a-uuid", std::nullopt},
           {"3:{" + u + "}", 3},
       })
    EXPECT_EQ(reaction_sequence(c.id), c.sequence) << c.id;
}

TEST(ReactionBook, EachSenderOnlyMovesForwardAndItemsExpire) {
  using session::kMillisecond;
  ReactionBook book;
  EXPECT_TRUE(book.accept(rid(2), "a", kLike, 0));
  EXPECT_FALSE(book.accept(rid(2), "a", kLike, 1));  // the same reaction twice
  EXPECT_FALSE(book.accept(rid(1), "a", kLike, 1));  // an older one arriving late
  EXPECT_TRUE(book.accept(rid(1), "b", kLike, 1));   // another sender counts on its own
  // The refused emoji does not use up number 5: the next line takes the same id.
  EXPECT_FALSE(book.accept(rid(5), "a", "\xE2\x9D\xA4", 1));
  EXPECT_TRUE(book.accept(rid(5), "a", kLike, 1));
  ASSERT_EQ(book.items().size(), 3u);
  // Taken at time 0 and shown for 2,500 ms. The deadline itself counts as expired, one unit
  // earlier does not; the other two were taken at time 1 and outlast this prune.
  EXPECT_EQ(book.items()[0].deadline, 2'500 * kMillisecond);
  EXPECT_EQ(book.next_deadline(), 2'500 * kMillisecond);
  EXPECT_FALSE(book.prune(2'500 * kMillisecond - 1));
  EXPECT_TRUE(book.prune(2'500 * kMillisecond));
  EXPECT_EQ(book.items().size(), 2u);
  // Expired items go before the count is taken.
  EXPECT_TRUE(book.accept(rid(6), "a", kLike, 10'000 * kMillisecond));
  EXPECT_EQ(book.items().size(), 1u);
}

TEST(ReactionBook, ItemsAndSendersAreBounded) {
  ReactionBook book;
  // Many senders at their rate fill the items; each new one pushes out the oldest.
  for (std::uint64_t i = 1; i <= kReactionItemLimit + 1; ++i)
    ASSERT_TRUE(book.accept(rid(i), "a" + std::to_string(i % 16), kLike, 0)) << i;
  ASSERT_EQ(book.items().size(), kReactionItemLimit);
  EXPECT_EQ(book.items().front().id, rid(2));  // the oldest went
  // The loop above already made a0 to a15 known, so counting from 16 fills the sender table
  // exactly to its limit.
  for (std::size_t s = 16; s < kReactionSenderLimit; ++s)
    ASSERT_TRUE(book.accept(rid(1), "s" + std::to_string(s), kLike, 0)) << s;
  EXPECT_FALSE(book.accept(rid(1), "one-too-many", kLike, 0));  // the 513th sender
  // Known senders go on.
  EXPECT_TRUE(book.accept(rid(kReactionItemLimit + 2), "a1", kLike, session::kSecond));
}

// A sender that sends in a loop is shown five times a second at most; the
// others are not held back by it, and its next reaction within the rate shows.
TEST(ReactionBook, EachSenderIsTakenAtABoundedRate) {
  using session::kMillisecond;
  ReactionBook book;
  std::uint64_t n = 0;
  // Reactions at 0, 10, up to 990 ms. The first five, at 0 to 40 ms, fill the one-second window
  // and the other 95 are refused; none has expired by then, so the items hold just those five.
  for (int i = 0; i < 100; ++i) book.accept(rid(++n), "flood", kLike, i * 10 * kMillisecond);
  ASSERT_EQ(book.items().size(), kReactionRatePerSecond);
  EXPECT_EQ(book.items().back().id, rid(kReactionRatePerSecond));
  EXPECT_TRUE(book.accept(rid(1), "calm", kLike, 990 * kMillisecond));
  // Still within one second of the reaction at 0 ms. Refused reactions do not count towards the
  // window, otherwise the one at 1,000 ms would find it full.
  EXPECT_FALSE(book.accept(rid(++n), "flood", kLike, 999 * kMillisecond));
  // One second after the first one counted, the window has room again.
  EXPECT_TRUE(book.accept(rid(++n), "flood", kLike, 1'000 * kMillisecond));
  EXPECT_EQ(book.items().back().id, rid(n));
}

}  // namespace
}  // namespace qev::engine
