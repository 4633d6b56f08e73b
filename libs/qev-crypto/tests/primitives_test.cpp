// HKDF and HPKE against their RFC test vectors, and the secret containers.
#include <gtest/gtest.h>

#include <fstream>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "qev/crypto/door.hpp"
#include "qev/crypto/hash.hpp"
#include "qev/crypto/hpke.hpp"
#include "qev/crypto/identity.hpp"
#include "qev/crypto/room.hpp"
#include "qev/log/capture.hpp"
#include "qev/log/log.hpp"
#include "test_util.hpp"

namespace qev::crypto {
namespace {

using test::hex;
using test::to_hex;

// Runs the key derivation and public-key encryption layers against published vectors, then checks
// how the secret containers behave when moved or logged. The HKDF tests go through extract and
// expand in turn, and the HPKE test follows one exchange from key derivation through both setups
// to seal and open, comparing intermediate values on the way so that a mismatch points at the step
// that caused it. Copy and move properties are settled at compile time, while wiping and redaction
// are observed at run time.
struct HkdfCase {
  std::string_view name, ikm, salt, info;
  std::size_t length;
  std::string_view prk, okm;
};

// RFC 5869 appendix A, test cases 1 and 3 (3: no salt and no info, as room keys use).
constexpr HkdfCase kHkdfCases[] = {
    {"basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
     "f0f1f2f3f4f5f6f7f8f9", 42,
     "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"no salt, no info", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
     "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

// The pseudorandom key is compared before it is expanded, so a fault in extraction is not mistaken
// for one in expansion. The output buffer's size sets the length: 42 bytes take one full 32-byte
// block and 10 bytes of a second.
TEST(Hkdf, Rfc5869Vectors) {
  for (const auto& c : kHkdfCases) {
    SCOPED_TRACE(c.name);
    const auto prk = hkdf_extract(hex(c.salt), hex(c.ikm));
    EXPECT_EQ(to_hex(prk.span()), c.prk);
    std::vector<std::uint8_t> okm(c.length);
    ASSERT_TRUE(hkdf_expand(prk, hex(c.info), okm));
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

TEST(Hkdf, RefusesOutputOverTheRfcBound) {
  const auto prk = hkdf_extract({}, hex("00"));
  // The limit is 255 blocks of 32 bytes, 8160 in all, because HKDF numbers its blocks with a
  // single byte. The buffer is one byte over and starts as 0xaa, so that the zeros expected after
  // the refusal must have been written by the call.
  std::vector<std::uint8_t> okm(255 * 32 + 1, 0xaa);
  EXPECT_FALSE(hkdf_expand(prk, {}, okm));
  EXPECT_EQ(okm, std::vector<std::uint8_t>(okm.size(), 0));
  // Exactly 8160 bytes must still succeed, which pins the bound from the other side.
  okm.resize(255 * 32);
  EXPECT_TRUE(hkdf_expand(prk, {}, okm));
}

nlohmann::json load_hpke_vector() {
  // The test data directory comes from a build definition. If the file can't be opened, nlohmann's
  // parse throws on the empty input, and the test fails there instead of comparing nothing.
  std::ifstream in(std::string(QEV_CRYPTO_TESTDATA) + "/hpke-rfc9180-a2-1.json");
  return nlohmann::json::parse(in);
}

// Taking a std::string lets a JSON value convert implicitly at the call; a value that is not a
// string throws.
hpke::PublicKey public_key(const std::string& text) { return test::hex_array<32>(text); }

TEST(Hpke, Rfc9180BaseModeVector) {
  const auto v = load_hpke_vector();
  // These identifiers select base mode with X25519, HKDF-SHA256 and ChaCha20-Poly1305. A vector
  // for another suite stops the test here instead of giving misleading mismatches below.
  ASSERT_EQ(v["mode"], 0);
  ASSERT_EQ(v["kem_id"], 32);
  ASSERT_EQ(v["kdf_id"], 1);
  ASSERT_EQ(v["aead_id"], 3);

  const auto ephemeral = hpke::derive_key_pair(hex(v["ikmE"].get<std::string>()));
  EXPECT_EQ(to_hex(ephemeral.private_key.span()), v["skEm"].get<std::string>());
  EXPECT_EQ(to_hex(ephemeral.public_key), v["pkEm"].get<std::string>());
  const auto recipient = hpke::derive_key_pair(hex(v["ikmR"].get<std::string>()));
  EXPECT_EQ(to_hex(recipient.private_key.span()), v["skRm"].get<std::string>());
  EXPECT_EQ(to_hex(recipient.public_key), v["pkRm"].get<std::string>());

  const auto info = hex(v["info"].get<std::string>());
  // Passing the vector's ephemeral key material makes the ephemeral pair, and with it `enc` and
  // the whole key schedule, repeatable.
  auto sender = hpke::setup_base_s(public_key(v["pkRm"]), info, hex(v["ikmE"].get<std::string>()));
  ASSERT_TRUE(sender);
  EXPECT_EQ(to_hex(sender->enc), v["enc"].get<std::string>());
  EXPECT_EQ(to_hex(sender->context.key.span()), v["key"].get<std::string>());
  EXPECT_EQ(to_hex(sender->context.base_nonce.span()), v["base_nonce"].get<std::string>());
  EXPECT_EQ(to_hex(sender->context.exporter_secret.span()), v["exporter_secret"].get<std::string>());

  const auto& first = v["encryptions"][0];
  // For sequence number 0 the nonce equals the base nonce, so this entry is the one that matches
  // the first message sealed with the context.
  ASSERT_EQ(first["seq"], 0);
  const auto aad = hex(first["aad"].get<std::string>());
  const auto pt = hex(v["pt"].get<std::string>());
  EXPECT_EQ(to_hex(hpke::seal(sender->context, aad, pt)), first["ct"].get<std::string>());

  // The receiver starts from the vector's `enc`, not the sender's output, so each side is checked
  // on its own.
  auto receiver = hpke::setup_base_r(public_key(v["enc"]), recipient.private_key, info);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(to_hex(receiver->key.span()), v["key"].get<std::string>());
  auto opened = hpke::open(*receiver, aad, hex(first["ct"].get<std::string>()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(to_hex(opened->span()), v["pt"].get<std::string>());
  // Same ciphertext, other associated data: opening must fail.
  EXPECT_FALSE(hpke::open(*receiver, hex("00"), hex(first["ct"].get<std::string>())));
}

TEST(Hpke, RefusesAnAllZeroSharedSecret) {
  // The neutral point and the point of order 2... any small-order key makes X25519 give zeros.
  const hpke::PublicKey zero{};
  hpke::PublicKey order_two{};
  order_two[0] = 1;
  const auto pair = hpke::derive_key_pair(hex("01"));
  // X25519 clamps its scalar to a multiple of 8, so a point of small order gives zeros whatever
  // the private key. The sender meets such a key as the recipient's, the receiver as the
  // encapsulated one, and both must refuse.
  for (const auto& key : {zero, order_two}) {
    EXPECT_FALSE(hpke::setup_base_s(key, {}, hex("02")));
    EXPECT_FALSE(hpke::setup_base_r(key, pair.private_key, {}));
  }
}

// A private key must not be duplicated behind the owner's back.
template <class T>
constexpr bool kMoveOnly = !std::is_copy_constructible_v<T> && !std::is_copy_assignable_v<T> &&
                           std::is_nothrow_move_constructible_v<T>;
// Giving one of these types a copy operation, or a move constructor that may throw, stops the
// build here.
static_assert(kMoveOnly<SecretArray<32>>);
static_assert(kMoveOnly<IdentityKey>);
static_assert(kMoveOnly<DoorKeyPair>);
static_assert(kMoveOnly<RoomKeys>);
static_assert(kMoveOnly<hpke::KeyPair>);
static_assert(kMoveOnly<hpke::Context>);

// Whether the object's own bytes still contain `needle`.
template <class T>
bool object_holds(const T& object, std::string_view needle) {
  // Covers the object's own storage only. Text that a string keeps on the heap would not be seen.
  const std::string_view raw(reinterpret_cast<const char*>(&object), sizeof(T));
  return raw.find(needle) != std::string_view::npos;
}

TEST(Secrets, MovedFromContainersAreWiped) {
  // 64 hex digits are the 32 zero bytes expected of a moved-from array. Move construction and move
  // assignment are tested separately, as each has to wipe its source.
  const std::string zeros(64, '0');
  SecretArray<32> a(std::span<const std::uint8_t, 32>(test::pattern<32>(1)));
  SecretArray<32> b(std::move(a));
  EXPECT_EQ(to_hex(a.span()), zeros);  // NOLINT: the moved-from state is the point
  EXPECT_EQ(b.data()[0], 1);
  SecretArray<32> c;
  c = std::move(b);
  EXPECT_EQ(to_hex(b.span()), zeros);  // NOLINT
  EXPECT_EQ(c.data()[0], 1);

  // A short text lives inside the string object, and a plain move leaves all
  // but its first character there.
  SecretString s(std::string("short secret"));
  // Proves that the text sits inside the object and that the search finds it. Otherwise the
  // negative checks after the moves could pass without any wiping.
  ASSERT_TRUE(object_holds(s, "hort secret"));
  SecretString t(std::move(s));
  EXPECT_FALSE(object_holds(s, "hort secret"));  // NOLINT
  EXPECT_EQ(t.view(), "short secret");
  SecretString u;
  u = std::move(t);
  EXPECT_FALSE(object_holds(t, "hort secret"));  // NOLINT
  EXPECT_EQ(u.view(), "short secret");
}

TEST(Secrets, DebugFormsAreRedactionMarkers) {
  const auto key = IdentityKey::from_seed(test::pattern<32>(7));
  const auto room = RoomKeys::derive("ABCDEFGHJKLMNPQRSTUV");
  const SecretArray<32> raw(std::span<const std::uint8_t, 32>(test::pattern<32>(0xa0)));

  // The capture must exist before the event is logged.
  log::Capture cap;
  QEV_INFO("qev_crypto::test").debug("key", key).debug("room", room).debug("raw", raw).msg("keys");
  const auto events = cap.events_for("qev_crypto::test");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value("key"), "<redacted:key>");
  EXPECT_EQ(events[0].value("raw"), "<redacted:key>");
  const std::string room_text = events[0].value("room").value_or("");
  // The room id stays readable in the debug form, while the hex text of neither key may appear.
  EXPECT_NE(room_text.find(room.room_id.str()), std::string::npos);
  EXPECT_EQ(room_text.find(to_hex(room.seal_key.span())), std::string::npos);
  EXPECT_EQ(room_text.find(to_hex(room.bind_key.span())), std::string::npos);
  EXPECT_NE(room_text.find("<redacted:key>"), std::string::npos);
}

}  // namespace
}  // namespace qev::crypto
