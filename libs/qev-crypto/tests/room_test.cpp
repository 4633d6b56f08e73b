// Room key derivation and sealed texts: sizes, bounds and the error kinds in
// their order.
#include <gtest/gtest.h>

#include <sodium.h>

#include "qev/core/invite.hpp"
#include "qev/crypto/labels.hpp"
#include "qev/crypto/room.hpp"
#include "sealed_text.hpp"
#include "test_util.hpp"

namespace qev::crypto {
namespace {

using tavro::support::as_bytes;
using test::kInviteCode;

// Covers the path from an invite code to room keys and on to sealed texts and display names, the
// latter being sealed texts whose associated data names a participant. Derivation must be
// repeatable, and the two keys of a room must differ from each other and from those of another
// room. For sealed texts the tests fix the exact sizes, both ends of the length bound and the
// error each bad input gives, which also shows which check comes first when several could fail. A
// separate sealing helper makes texts that seal_text itself would refuse, so that the opener's own
// checks are reached.
TEST(RoomKeys, DeriveIsStableAndSeparatesKeysAndRooms) {
  const auto a = RoomKeys::derive(kInviteCode);
  const auto again = RoomKeys::derive(kInviteCode);
  const auto other = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUW");
  EXPECT_EQ(a.room_id, again.room_id);
  EXPECT_EQ(test::to_hex(a.seal_key.span()), test::to_hex(again.seal_key.span()));
  EXPECT_EQ(test::to_hex(a.bind_key.span()), test::to_hex(again.bind_key.span()));
  EXPECT_NE(test::to_hex(a.seal_key.span()), test::to_hex(a.bind_key.span()));
  EXPECT_NE(a.room_id, other.room_id);
  EXPECT_NE(test::to_hex(a.seal_key.span()), test::to_hex(other.seal_key.span()));
  EXPECT_NE(test::to_hex(a.bind_key.span()), test::to_hex(other.bind_key.span()));
  EXPECT_EQ(a.room_id, core::RoomId::from_invite_code(core::kAdHocRoomLabel, kInviteCode));
}

TEST(RoomKeys, TypedFormsOfTheSameCodeGiveTheSameKeys) {
  // The room id is derived from the normalised code, so the keys must be too.
  const auto a = RoomKeys::derive(kInviteCode);
  // Lower case and hyphens are ways of typing the code, not part of it. If only the room id were
  // normalised, two people who typed the code differently would meet in one room and fail to open
  // each other's texts.
  const auto grouped = RoomKeys::derive("abcd-efgh-jklm-npqr-stuv");
  EXPECT_EQ(a.room_id, grouped.room_id);
  EXPECT_EQ(test::to_hex(a.seal_key.span()), test::to_hex(grouped.seal_key.span()));
  EXPECT_EQ(test::to_hex(a.bind_key.span()), test::to_hex(grouped.bind_key.span()));
}

// What a test needs for sealing: the room's keys and some associated data. Each test builds its
// own, and derivation gives the same keys every time.
struct Sealed {
  RoomKeys keys = RoomKeys::derive(kInviteCode);
  std::vector<std::uint8_t> aad = {'a', 'd'};
};

TEST(SealedText, SizesAndBounds) {
  Sealed s;
  auto empty = seal_text("", s.keys.seal_key, s.aad);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->view().substr(0, 3), "s1:");
  // Even an empty text carries a 12-byte nonce and a 16-byte tag. These 28 bytes become 38
  // base64url characters without padding, after the three-character prefix.
  EXPECT_EQ(empty->view().size(), 3u + 38u);

  const std::string full(1024, 'x');
  auto largest = seal_text(full, s.keys.seal_key, s.aad);
  ASSERT_TRUE(largest);
  // 1024 + 28 = 1052 bytes, which is 350 groups of three and two bytes over: 1400 + 3 = 1403
  // characters.
  EXPECT_EQ(largest->view().size(), 3u + 1403u);
  EXPECT_EQ(open_sealed_text(largest->view(), s.keys.seal_key, s.aad).value_or(""), full);

  auto over = seal_text(full + "x", s.keys.seal_key, s.aad);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), SealError::TooLong);

  auto first = seal_text("Anna", s.keys.seal_key, s.aad);
  auto second = seal_text("Anna", s.keys.seal_key, s.aad);
  ASSERT_TRUE(first && second);
  // Equal texts must not give equal sealed forms, or a reader without the key could see that two
  // of them match.
  EXPECT_NE(first->view(), second->view());  // a fresh nonce each time
  EXPECT_EQ(open_sealed_text(first->view(), s.keys.seal_key, s.aad).value_or(""), "Anna");
}

// What could never be opened is not sealed: the opener refuses bytes that are not UTF-8.
TEST(SealedText, SealingRefusesBytesThatAreNotUtf8) {
  Sealed s;
  // In turn: bytes that never occur in UTF-8, a continuation byte with no lead, an overlong form
  // of '/', a surrogate, a code point above U+10FFFF, and a two-byte character cut off at the end.
  const std::string_view rows[] = {"\xff\xfe", "Anna\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "Ann\xc3"};
  for (const auto plain : rows) {
    auto sealed = seal_text(plain, s.keys.seal_key, s.aad);
    ASSERT_FALSE(sealed) << tavro::support::hex_encode(as_bytes(plain));
    EXPECT_EQ(sealed.error(), SealError::NotText);
  }
  // Over-long and not text: the length is judged first, as before.
  auto both = seal_text(std::string(1025, '\xff'), s.keys.seal_key, s.aad);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), SealError::TooLong);
  // A two-byte and a four-byte character show that the check accepts UTF-8 beyond ASCII.
  auto text = seal_text("Ann\xc3\xa4 \xf0\x9f\x91\x8b", s.keys.seal_key, s.aad);
  ASSERT_TRUE(text);
  EXPECT_EQ(open_sealed_text(text->view(), s.keys.seal_key, s.aad).value_or(""), "Ann\xc3\xa4 \xf0\x9f\x91\x8b");
}

// Seals raw bytes the way another implementation might, bypassing our bounds.
std::string foreign_seal(std::string_view plaintext, const SecretArray<32>& key,
                         ByteView aad) {
  // Laid out as nonce, ciphertext, tag. The fill value remains only in the first 12 bytes, where
  // it serves as the nonce; the encryption overwrites the rest. A constant nonce is tolerable only
  // because these texts are test data.
  std::vector<std::uint8_t> sealed(12 + plaintext.size() + 16, 0x01);
  unsigned long long written = 0;
  // The null argument is the secret nonce that this libsodium interface does not use. The tag is
  // written straight after the ciphertext, hence the 16 extra bytes in the buffer.
  crypto_aead_chacha20poly1305_ietf_encrypt(
      sealed.data() + 12, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
      plaintext.size(), aad.data(), aad.size(), nullptr, sealed.data(), key.data());
  return "s1:" + tavro::support::base64url_encode(sealed);
}

TEST(SealedText, OpenRefusals) {
  Sealed s;
  const std::string good(seal_text("Anna", s.keys.seal_key, s.aad)->view());
  std::string changed = good;
  // Picks a character that differs from the present one, so the text always changes. Index 10 is
  // the eighth character after the prefix and falls within the nonce, which takes up the first 16;
  // a changed nonce must fail like a changed ciphertext.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  // 28 bytes, nonce and tag with nothing between, is the least a sealed text can hold. One byte
  // less is refused by size alone, while 28 zero bytes pass the size check and fail
  // authentication.
  const std::string short27 = "s1:" + tavro::support::base64url_encode(std::vector<std::uint8_t>(27));
  const std::string short28 = "s1:" + tavro::support::base64url_encode(std::vector<std::uint8_t>(28));
  const auto other_keys = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUW");
  // 1404 characters decode to 1053 bytes: 1025 bytes of plaintext, one too many.
  const std::string over_by_one = foreign_seal(std::string(1025, 'y'), s.keys.seal_key, s.aad);
  ASSERT_EQ(over_by_one.size(), 3u + 1404u);

  // The key is held by pointer because SecretArray can't be copied; `s` and `other_keys` outlive
  // the table.
  struct Case {
    std::string_view name;
    std::string text;
    const SecretArray<32>* key;
    std::vector<std::uint8_t> aad;
    SealError want;
  };
  // The rows follow the order of the checks: prefix, character count, encoding, decoded size,
  // authentication, then the plaintext. The 1405 characters also have an impossible base64 length,
  // yet TooLong is expected, so the count is judged before decoding. The last two rows open
  // correctly under the key and are refused for their content.
  const Case cases[] = {
      {"empty", "", &s.keys.seal_key, s.aad, SealError::NotSealed},
      {"tag without colon", "s1", &s.keys.seal_key, s.aad, SealError::NotSealed},
      {"capital S", "S1:" + good.substr(3), &s.keys.seal_key, s.aad, SealError::NotSealed},
      {"1405 characters", "s1:" + std::string(1405, 'A'), &s.keys.seal_key, s.aad,
       SealError::TooLong},
      {"plus", "s1:" + std::string(39, 'A') + "+", &s.keys.seal_key, s.aad, SealError::BadEncoding},
      {"slash", "s1:/" + good.substr(4), &s.keys.seal_key, s.aad, SealError::BadEncoding},
      {"padding", good + "=", &s.keys.seal_key, s.aad, SealError::BadEncoding},
      {"length 4n+1", good + "AA", &s.keys.seal_key, s.aad, SealError::BadEncoding},
      {"27 bytes", short27, &s.keys.seal_key, s.aad, SealError::TooShort},
      {"28 zero bytes", short28, &s.keys.seal_key, s.aad, SealError::OpenFailed},
      {"other key", good, &other_keys.seal_key, s.aad, SealError::OpenFailed},
      {"other associated data", good, &s.keys.seal_key, {'a', 'e'}, SealError::OpenFailed},
      {"one character changed", changed, &s.keys.seal_key, s.aad, SealError::OpenFailed},
      {"not UTF-8", foreign_seal("\xff\xfe", s.keys.seal_key, s.aad), &s.keys.seal_key, s.aad,
       SealError::NotText},
      {"1025 bytes inside", over_by_one, &s.keys.seal_key, s.aad, SealError::TooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_sealed_text(c.text, *c.key, c.aad);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.want);
  }
}

TEST(SealedText, DisplayNamesAreNormalisedAndBoundToTheirParticipant) {
  Sealed s;
  const std::string anna(32, 'a'), bert(32, 'b');
  // Surrounding spaces and the control character are dropped before sealing, so the opened name is
  // the normalised one.
  auto sealed = seal_display_name("  Anna\x01 ", s.keys.seal_key, anna);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(open_display_name(sealed->view(), s.keys.seal_key, anna).value_or(""), "Anna");
  // Presented under another participant's id, it does not open.
  auto moved = open_display_name(sealed->view(), s.keys.seal_key, bert);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), SealError::OpenFailed);
  // The associated data is the prefix followed by the id, nothing between.
  const std::string aad = std::string(labels::kDisplayNamePrefix) + anna;
  EXPECT_EQ(open_sealed_text(sealed->view(), s.keys.seal_key, as_bytes(aad)).value_or(""), "Anna");

  // A name made only of control characters has nothing left after normalising and becomes "Guest",
  // so a name is still sealed.
  auto guest = seal_display_name("\x01\x02\x1f", s.keys.seal_key, anna);
  ASSERT_TRUE(guest);
  EXPECT_EQ(open_display_name(guest->view(), s.keys.seal_key, anna).value_or(""), "Guest");
  // A long name is cut to 64 characters before sealing, so it always fits.
  auto longest = seal_display_name(std::string(2000, 'z'), s.keys.seal_key, anna);
  ASSERT_TRUE(longest);
  EXPECT_EQ(open_display_name(longest->view(), s.keys.seal_key, anna).value_or(""),
            std::string(64, 'z'));
}

}  // namespace
}  // namespace qev::crypto
