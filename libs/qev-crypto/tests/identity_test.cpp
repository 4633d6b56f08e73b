// Identity keys, signature texts and strict verification with its error kinds.
#include <gtest/gtest.h>

#include <sodium.h>

#include "qev/crypto/identity.hpp"
#include "test_util.hpp"

namespace qev::crypto {
namespace {

using test::hex;
using test::hex_array;
using tavro::support::as_bytes;

// Exercises Ed25519 identity keys along their whole path: a seed becomes a key, the key yields a
// public handle, a participant id and signatures, and verify judges these against a message. Most
// refusals are pinned to an exact SignatureError, so a change of error kind fails here as well as
// a wrong verdict. Small helpers build point encodings by hand, and the point classification test
// and the verify test share them to reach keys that IdentityKey would not produce. Where an
// expectation rests on curve arithmetic, libsodium's point and scalar functions recompute it
// independently of the code under test.
struct Rfc8032Case {
  std::string_view name, seed, public_key, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Rfc8032Case kRfc8032[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signing uses no randomness, so a seed and a message fix the signature to the byte and
// the published text can be compared directly. Test 1 has an empty message, which must sign and
// verify like the others.
TEST(IdentityKey, Rfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.name);
    const auto key = IdentityKey::from_seed(hex_array<32>(c.seed));
    EXPECT_EQ(key.public_key(), PublicKeyHandle::encode(hex_array<32>(c.public_key)));
    const auto signature = key.sign(hex(c.message));
    EXPECT_EQ(test::to_hex(signature), c.signature);
    EXPECT_TRUE(verify(key.public_key(), hex(c.message), signature));
    // The participant id is a function of the public handle alone, so anyone who holds the handle
    // can recompute it; signer_is depends on that.
    EXPECT_EQ(key.participant_id(), ParticipantId::from_public_key_handle(key.public_key()));
  }
}

TEST(IdentityKey, GeneratedKeysDifferAndSign) {
  const auto a = IdentityKey::generate();
  const auto b = IdentityKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  const auto signature = a.sign(as_bytes("hello"));
  EXPECT_TRUE(verify(a.public_key(), as_bytes("hello"), signature));
  // The first refusal keeps message and signature but swaps the key; the second keeps the key and
  // changes one letter. Both end in the same error kind, so a caller can't tell a wrong key from a
  // changed message.
  EXPECT_EQ(verify(b.public_key(), as_bytes("hello"), signature).error(),
            SignatureError::BadSignature);
  EXPECT_EQ(verify(a.public_key(), as_bytes("hellO"), signature).error(),
            SignatureError::BadSignature);
}

TEST(IdentityKey, SeedTextRestoresTheSameKey) {
  const auto seed = test::pattern<32>(0x40);
  const auto key = IdentityKey::from_seed(seed);
  const auto text = key.seed_text();
  // 32 bytes are ten groups of three plus two bytes over: 40 characters, then three more and one
  // '=', 44 in all.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.view().back(), '=');
  auto restored = IdentityKey::from_seed_text(text.view());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->public_key(), key.public_key());
}

TEST(IdentityKey, SeedTextRefusals) {
  const std::string good = std::string(IdentityKey::from_seed(test::pattern<32>(0)).seed_text().view());
  // The last data character carries 2 spare bits; "B" after "A...A" would set one.
  std::string spare_bits = std::string(42, 'A') + "B=";
  // '-' belongs to the base64url alphabet, while seed texts use the standard one with '+' and '/'.
  // The public handles in this test program are base64url, so the two forms must not be taken for
  // each other.
  std::string url_safe = good;
  url_safe[0] = '-';
  // The rows fail for different reasons: 43 characters without padding, 45 characters, 44
  // characters without '=' that decode to 33 bytes, a set spare bit, a foreign alphabet, no text,
  // and padding alone. The 33-byte row is well-formed base64, so only a check of the decoded
  // length refuses it.
  const std::string cases[] = {
      good.substr(0, 43), good + "A", good.substr(0, 43) + "A", spare_bits, url_safe, "",
      std::string(44, '='),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    auto key = IdentityKey::from_seed_text(c);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), SignatureError::BadKey);
  }
}

TEST(SignatureText, EncodeAndStrictParse) {
  const auto bytes = test::pattern<64>(9);
  const auto text = SignatureText::encode(bytes);
  // 64 bytes are 21 groups of three plus one byte over: 84 characters, then two more and "==", 88
  // in all.
  ASSERT_EQ(text.view().size(), 88u);
  EXPECT_EQ(text.view().substr(86), "==");
  auto parsed = parse_signature_text(text.view());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, bytes);

  std::string dash = text.str();
  dash[3] = '-';
  std::string underscore = text.str();
  underscore[3] = '_';
  // Character 86 carries 4 spare bits after the last 2 data bits.
  std::string spare = std::string(85, 'A') + "B==";
  // The first two rows have 87 and 89 characters. The row ending in "A=" has the right 88, but its
  // single '=' makes it 65 bytes, so counting characters is not enough to refuse it.
  const std::string refused[] = {text.str().substr(1), "A" + text.str(), dash, underscore, spare,
                                 std::string(86, 'A') + "A=", ""};
  for (const auto& r : refused) {
    SCOPED_TRACE(r);
    auto result = parse_signature_text(r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), SignatureError::BadSignatureText);
  }
}

std::array<std::uint8_t, 32> bytes32(std::string_view h) { return hex_array<32>(h); }

// The canonical encoding of a small y coordinate.
std::array<std::uint8_t, 32> y_value(std::uint8_t y) {
  // An encoded point is its y coordinate in 32 little-endian bytes, with the sign of x in the top
  // bit of byte 31. Setting byte 0 alone therefore gives a small y with the sign bit clear.
  std::array<std::uint8_t, 32> out{};
  out[0] = y;
  return out;
}

// p + y: a second, non-canonical encoding of the same y.
std::array<std::uint8_t, 32> y_plus_p(std::uint8_t y) {
  // The hex text is p = 2^255 - 19 in little-endian order. The addition touches byte 0 only, which
  // holds while y is at most 18: 0xed + 18 = 0xff. A larger y would wrap that byte without
  // carrying into the next.
  auto out = bytes32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  out[0] = static_cast<std::uint8_t>(out[0] + y);
  return out;
}

// The smallest y whose canonical encoding is a point of large order, and the smallest that is no point.
std::uint8_t first_y(PointForm form) {
  // The search starts at 2 because y = 0 and y = 1 encode points of small order. It stops before
  // 19 so that the result can also go through y_plus_p, whose sum must stay below 2^255.
  for (std::uint8_t y = 2; y < 19; ++y)
    if (check_ed25519_point(y_value(y)) == form) return y;
  // Zero lies outside the searched range, so it can stand for "none found"; the classification
  // test asserts against it before using the value.
  return 0;
}

TEST(PointForm, ClassifiesKeys) {
  const std::uint8_t valid_y = first_y(PointForm::Valid);
  const std::uint8_t no_point_y = first_y(PointForm::NotPoint);
  ASSERT_NE(valid_y, 0);
  ASSERT_NE(no_point_y, 0);

  const auto order8 = bytes32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
  const auto rfc_key = bytes32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::array<std::uint8_t, 32> mixed{};  // a key plus a torsion point: a point, not of small order
  // Adding a point of order 8 to a key of large prime order gives a point that lies outside the
  // prime-order subgroup yet is not of small order. PointForm::Valid therefore does not promise
  // membership of that subgroup.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), rfc_key.data(), order8.data()), 0);
  auto order8_negated = order8;
  // Flipping the top bit negates x, which turns a point into its negative. A point and its
  // negative have the same order, so this must still be classed as small.
  order8_negated[31] |= 0x80;
  // The neutral element has x = 0, which has no negative form. With the sign bit set, the bytes
  // are a second spelling of the same point and must be refused as an encoding.
  auto identity_signed = y_value(1);
  identity_signed[31] = 0x80;

  struct Case {
    std::string_view name;
    std::array<std::uint8_t, 32> key;
    PointForm want;
  };
  // Small-order points and bad encodings are kept apart because verify reports them with different
  // errors. The rows with y = p and y = p + valid_y would name real points if y were reduced
  // modulo p, so they show that the range of y is checked first.
  const Case cases[] = {
      {"RFC 8032 key", rfc_key, PointForm::Valid},
      {"key with a torsion part", mixed, PointForm::Valid},
      {"canonical y that is a point", y_value(valid_y), PointForm::Valid},
      {"zero bytes (order 4)", {}, PointForm::SmallOrder},
      {"neutral element", y_value(1), PointForm::SmallOrder},
      {"point of order 8", order8, PointForm::SmallOrder},
      {"point of order 8, other sign", order8_negated, PointForm::SmallOrder},
      {"other point of order 8", bytes32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
       PointForm::SmallOrder},
      {"point of order 2", bytes32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       PointForm::SmallOrder},
      {"y without a square root", y_value(no_point_y), PointForm::NotPoint},
      {"y = p + small point y (non-canonical)", y_plus_p(valid_y), PointForm::NotPoint},
      {"y = p (non-canonical zero)", y_plus_p(0), PointForm::NotPoint},
      {"x = 0 with the sign bit", identity_signed, PointForm::NotPoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_ed25519_point(c.key), c.want);
    // A refused encoding has no point to multiply, so the arithmetic check applies to the other
    // two classes only.
    if (c.want == PointForm::NotPoint) continue;
    // Cross-check by arithmetic: eight times a small-order point is the neutral element.
    auto p = c.key;
    // Three doublings multiply by 8. A point of order 4 reaches the neutral element after the
    // second doubling and stays there, while the key with a torsion part loses only that part and
    // remains a point of large order.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(crypto_core_ed25519_add(p.data(), p.data(), p.data()), 0);
    EXPECT_EQ(p == y_value(1), c.want == PointForm::SmallOrder);
  }
}

// One key, message and signature serve as the base, and each row of the table below departs from
// them in one respect.
TEST(Verify, ErrorKindsOfKeysAndSignatures) {
  const auto key = IdentityKey::from_seed(test::pattern<32>(3));
  const auto message = as_bytes("statement");
  const auto signature = key.sign(message);

  // S + L: the same signature with a non-canonical scalar.
  auto high_s = signature;
  const auto order = hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds the group order to S byte by byte, lowest byte first, S being the second half of the
  // signature. For example 0x20 + 0xed = 0x10d stores 0x0d and carries 1. S is below the order, so
  // the sum stays under 2^254 and nothing is carried out of the last byte. The order times the
  // base point is the neutral element, so the curve equation still holds and only a range check on
  // S can refuse the result.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += high_s[32 + i] + order[i];
    high_s[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  auto flipped = signature;
  // Byte 10 lies in R, the first half, so S stays in range and the refusal comes from the
  // signature no longer matching.
  flipped[10] ^= 1;

  // R = the neutral element (order 1) with S = k * a, where a is the key's
  // secret scalar and k = SHA-512(R || A || M): then [S]B - [k]A = R holds, so
  // only the refusal of a small-order R stops this signature.
  Signature small_r{};
  small_r[0] = 1;
  {
    // Must be the same seed as that of `key` above, because the secret scalar is derived again
    // here; another seed would make the asserted equation fail.
    const auto seed = test::pattern<32>(3);
    std::array<std::uint8_t, 64> h{};
    crypto_hash_sha512(h.data(), seed.data(), seed.size());
    // crypto_core_ed25519_scalar_reduce reads 64 bytes, so the 32-byte scalar is widened with
    // zeros above it.
    std::array<std::uint8_t, 64> a_wide{};
    std::copy_n(h.begin(), 32, a_wide.begin());
    // Ed25519 clamping: the low three bits are cleared, which makes the scalar a multiple of 8,
    // bit 255 is cleared and bit 254 is set. Without it the scalar would not belong to the public
    // key.
    a_wide[0] &= 248;
    a_wide[31] = static_cast<std::uint8_t>((a_wide[31] & 127) | 64);
    std::array<std::uint8_t, 32> a{}, k{};
    crypto_core_ed25519_scalar_reduce(a.data(), a_wide.data());
    // The hash takes the raw 32 key bytes, not the handle's text.
    const auto pk = *core::decode_base64url(key.public_key().view());
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    // The order R, A, M is fixed by the signature scheme, and verification rebuilds k from the
    // same sequence. The digest overwrites `h`, whose first half was copied into a_wide before.
    crypto_hash_sha512_update(&st, small_r.data(), 32);
    crypto_hash_sha512_update(&st, pk.data(), 32);
    crypto_hash_sha512_update(&st, message.data(), message.size());
    crypto_hash_sha512_final(&st, h.data());
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    crypto_core_ed25519_scalar_mul(small_r.data() + 32, k.data(), a.data());
    // The equation holds: [S]B - [k]A encodes to R.
    std::array<std::uint8_t, 32> sb{}, ka{}, diff{};
    // The noclamp variants are needed because S and k are plain scalars modulo the group order;
    // clamping would change their values and break the equation.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), small_r.data() + 32), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), pk.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_sub(diff.data(), sb.data(), ka.data()), 0);
    ASSERT_TRUE(std::equal(diff.begin(), diff.end(), small_r.begin()));
  }

  const std::string no_point = tavro::support::base64url_encode(y_value(first_y(PointForm::NotPoint)));
  const std::string non_canonical =
      tavro::support::base64url_encode(y_plus_p(first_y(PointForm::Valid)));
  // The neutral element decodes to a proper point, so this handle gets past decoding and is
  // refused for its order.
  const std::string small_order = tavro::support::base64url_encode(y_value(1));
  const std::string undecodable = std::string(42, 'A') + "B";  // 43 characters, spare bits set

  struct Case {
    std::string_view name;
    std::string handle;
    Signature sig;
    std::optional<SignatureError> want;
  };
  // BadKey is kept for handles that decode to 32 bytes which are no canonical point. A handle that
  // does not decode, or one that names a small-order point, is reported as BadSignature, so
  // callers must not read that kind as a statement about the signature alone.
  const Case cases[] = {
      {"valid", std::string(key.public_key().view()), signature, std::nullopt},
      {"changed signature", std::string(key.public_key().view()), flipped,
       SignatureError::BadSignature},
      {"non-canonical S", std::string(key.public_key().view()), high_s, SignatureError::BadSignature},
      {"small-order R", std::string(key.public_key().view()), small_r, SignatureError::BadSignature},
      {"malformed handle", undecodable, signature, SignatureError::BadSignature},
      {"handle of 42 characters", std::string(key.public_key().view().substr(1)), signature,
       SignatureError::BadSignature},
      {"not a curve point", no_point, signature, SignatureError::BadKey},
      {"non-canonical point", non_canonical, signature, SignatureError::BadKey},
      {"small-order point", small_order, signature, SignatureError::BadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(c.handle, message, c.sig);
    // An empty `want` means verification must succeed.
    if (!c.want) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.want);
    }
  }
}

TEST(SignerBinding, NeedsTheKeysOwnFullLengthId) {
  const auto key = IdentityKey::from_seed(test::pattern<32>(5));
  const auto other = IdentityKey::from_seed(test::pattern<32>(6));
  EXPECT_TRUE(signer_is(key.public_key(), key.participant_id().view()));
  EXPECT_FALSE(signer_is(key.public_key(), other.participant_id().view()));
  // The first ten characters of the right id are refused too: the comparison covers the whole id,
  // so a shortened form never identifies a signer.
  EXPECT_FALSE(signer_is(key.public_key(), key.participant_id().view().substr(0, 10)));
}

}  // namespace
}  // namespace qev::crypto
