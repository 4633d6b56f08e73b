/*
 * Pins the textual forms of the identifiers and the fixed names used with them: what each parser
 * accepts, what the derivations yield, how display names are cleaned, and which messages the JSON
 * readers give. Expected ids are written out as literals rather than computed, so a change in a
 * derivation shows up as a failure. The tests share two error texts and one sample key, and none
 * depends on another having run.
 */
#include "qev/core/ids.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qev/core/constants.hpp"

namespace qev::core {
namespace {

// These two texts are expected from both the parsers and the JSON readers, which must pass the
// parser's wording on unchanged.
constexpr std::string_view kPidError =
    "a participant id is 32 lower-case hex characters (a legacy label has 10)";
constexpr std::string_view kHandleError =
    "a public-key handle is 43 unpadded base64url characters that decode to 32 bytes";

// Bytes 0 to 31 in order: as all of them differ, a swapped or dropped byte changes the encoded
// text.
std::array<std::uint8_t, 32> counting_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(ParticipantId, ParseTable) {
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  };
  // Just two lengths are valid, 32 and the older 10, and letters must be lower-case hex. The
  // lengths 11, 31 and 33 sit right beside the limits.
  const Case cases[] = {
      {"32 lower hex", std::string(32, 'a'), true},
      {"32 digits and letters", "0123456789abcdef0123456789abcdef", true},
      {"10 legacy", "0123456789", true},
      {"one upper-case digit", "0123456789abcdeF0123456789abcdef", false},
      {"11", std::string(11, '1'), false},
      {"31", std::string(31, '1'), false},
      {"33", std::string(33, '1'), false},
      {"letter g", std::string(31, 'a') + "g", false},
      {"empty", "", false},
  };
  // The same text goes through the view parser, the parser that takes ownership and the plain form
  // check, because the three must agree.
  for (const auto& c : cases) {
    auto parsed = ParticipantId::parse(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.name;
    auto owned = ParticipantId::from_string(std::string(c.text));
    EXPECT_EQ(owned.ok(), c.ok) << c.name;
    EXPECT_EQ(is_participant_id_form(c.text), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(parsed->str(), c.text) << c.name;
      EXPECT_EQ(*parsed, *owned) << c.name;
    } else {
      EXPECT_EQ(parsed.error(), IdError::InvalidParticipantId) << c.name;
      EXPECT_EQ(text(parsed.error()), kPidError) << c.name;
    }
  }
}

TEST(ParticipantId, DerivedFromHandleIsPinned) {
  // Pins the derivation line: a change here splits participant ids between releases.
  const std::array<std::uint8_t, 32> zero{};
  const auto zero_id = ParticipantId::from_public_key_handle(PublicKeyHandle::encode(zero));
  EXPECT_EQ(zero_id.str(), "ee5d5bcbf4ed01bfb177fb0c7d169681");
  EXPECT_FALSE(zero_id.is_legacy());

  // Deriving twice from the same key must give the same id, and the result has to be readable by
  // the ordinary parser.
  const auto key = counting_key();
  const auto a = ParticipantId::from_public_key_handle(PublicKeyHandle::encode(key));
  const auto b = ParticipantId::from_public_key_handle(PublicKeyHandle::encode(key));
  EXPECT_EQ(a.str(), "46e9e00b0a3a416281c807c6395fd0f5");
  EXPECT_EQ(a, b);
  EXPECT_TRUE(ParticipantId::parse(a.str()).ok());
}

TEST(PublicKeyHandle, EncodeAndParse) {
  const std::array<std::uint8_t, 32> zero{};
  const auto handle = PublicKeyHandle::encode(zero);
  EXPECT_EQ(handle.str(), std::string(43, 'A'));
  EXPECT_EQ(PublicKeyHandle::encode(counting_key()).str(),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_EQ(PublicKeyHandle::parse(handle.str())->key_bytes(), zero);
  EXPECT_EQ(PublicKeyHandle::parse("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8")->key_bytes(),
            counting_key());

  struct Case {
    std::string_view name;
    std::string text;
  };
  // 32 bytes are 256 bits and 43 characters carry 258, so two bits are left over and must be zero;
  // a final B sets one of them. The case with the accented letter has 20 + 2 + 21 = 43 bytes, so
  // it passes on length and must fail on its characters.
  const Case refused[] = {
      {"non-zero trailing bits", std::string(42, 'A') + "B"},
      {"42 characters", std::string(42, 'A')},
      {"44 characters", std::string(44, 'A')},
      {"41 characters", std::string(41, 'A')},
      {"padding", std::string(42, 'A') + "="},
      {"plus", "+" + std::string(42, 'A')},
      {"slash", "/" + std::string(42, 'A')},
      {"non-ASCII letter", std::string(20, 'A') + "\xc3\xa9" + std::string(21, 'A')},  // 43 bytes
      {"empty", ""},
  };
  for (const auto& c : refused) {
    auto parsed = PublicKeyHandle::parse(c.text);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error(), IdError::InvalidPublicKeyHandle) << c.name;
    EXPECT_EQ(text(parsed.error()), kHandleError) << c.name;
    EXPECT_FALSE(is_public_key_handle_form(c.text)) << c.name;
  }
}

TEST(DecodeBase64Url, StrictRules) {
  // Two characters carry 12 bits, one byte and four spare bits. In "-_8" the values are 62, 63 and
  // 60, which join to the bytes fb and ff with two zero bits left.
  EXPECT_EQ(decode_base64url(""), Bytes{});
  EXPECT_EQ(decode_base64url("AA"), Bytes{0});
  EXPECT_EQ(decode_base64url("-_8"), (Bytes{0xfb, 0xff}));
  EXPECT_FALSE(decode_base64url("AB"));     // non-zero leftover bits
  EXPECT_FALSE(decode_base64url("AAAAA"));  // length 4n+1
  EXPECT_FALSE(decode_base64url("AA=="));
  EXPECT_FALSE(decode_base64url("A+"));
}

TEST(RoomId, ParseTable) {
  struct Case {
    std::string_view name;
    std::string_view text;
    bool ok;
  };
  // Twelve characters from the base32 alphabet, A to Z and 2 to 7, in upper case only; hence 1 and
  // 8 are refused.
  const Case cases[] = {
      {"letters and digits", "ABCDEFGH2345", true},
      {"all sevens", "777777777777", true},
      {"lower case", "abcdefgh2345", false},
      {"digit 1", "ABCDEFGH2341", false},
      {"digit 8", "ABCDEFGH2348", false},
      {"11", "ABCDEFGH234", false},
      {"13", "ABCDEFGH23456", false},
  };
  // Unlike the other parsers here, this one returns a plain optional with no error to inspect.
  for (const auto& c : cases) {
    auto id = RoomId::parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.name;
    if (id) {
      EXPECT_EQ(id->str(), c.text) << c.name;
    }
  }
}

TEST(OvidraIdentity, ParseTable) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  };
  // The form is the lower-case prefix a1, an underscore and 32 hex digits, 35 characters in all.
  // The cases named 34 and 36 are one short and one over.
  const Case cases[] = {
      {"valid", "a1_" + hex32, true},
      {"upper-case prefix", "A1_" + hex32, false},
      {"dash in prefix", "a1-" + hex32, false},
      {"upper-case hex", "a1_" + hex32.substr(0, 31) + "F", false},
      {"34", "a1_" + hex32.substr(0, 31), false},
      {"36", "a1_" + hex32 + "0", false},
  };
  for (const auto& c : cases) {
    auto id = OvidraIdentity::parse(c.text);
    EXPECT_EQ(id.ok(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(text(id.error()), "invalid Ovidra identity") << c.name;
    }
  }
}

TEST(OvidraIdentity, DeriveIsPinned) {
  const std::array<std::uint8_t, 5> zeros{};
  const auto a = OvidraIdentity::derive(zeros, {});
  // SHA-256 of "0:0:0:0:0:", first 16 bytes.
  EXPECT_EQ(a.str(), "a1_fabc833872435cea3f0863489221d2c8");
  EXPECT_TRUE(OvidraIdentity::parse(a.str()).ok());

  // The signature bytes all differ and the seed is not empty, so this value also pins the byte
  // order and the use of the seed, which equal bytes could not show.
  const std::array<std::uint8_t, 5> sig{255, 7, 100, 0, 42};
  const std::string_view seed = "seed";
  // The seed is handed over as a byte view of the characters, without a copy.
  const auto b = OvidraIdentity::derive(
      sig, {reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()});
  EXPECT_EQ(b.str(), "a1_ae058225cb0765d2c517ebb7a50c4239");
}

TEST(DisplayName, NormalizeTable) {
  // The letter takes two bytes in UTF-8, so these strings tell a limit in characters from one in
  // bytes.
  std::string seventy_e;
  for (int i = 0; i < 70; ++i) seventy_e += "\u00e9";
  std::string sixty_four_e;
  for (int i = 0; i < 64; ++i) sixty_four_e += "\u00e9";
  // A cut after 64 characters leaves 60 letters and four spaces, so the name has to be trimmed
  // again after cutting.
  const std::string sixty_then_spaces = std::string(60, 'x') + "      tail";

  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  // A name with nothing visible left becomes Guest. Control characters are removed from within a
  // word too, joining its parts, while spaces inside the name stay. A stray byte is replaced by
  // U+FFFD rather than dropped.
  const Case cases[] = {
      {"only spaces", "    ", "Guest"},
      {"only controls", std::string("\x01\x02\x1f\x7f", 4), "Guest"},
      {"only bidi marks", "\u200e\u202a\u2066\u2069", "Guest"},
      {"empty", "", "Guest"},
      {"spaces around a word", "  Ana  ", "Ana"},
      {"no-break space and ideographic space trimmed", "\u00a0Ana\u3000", "Ana"},
      {"controls inside removed", "A\tn\u0085a", "Ana"},
      {"C1 control removed", "B\u009fo", "Bo"},
      {"inner spaces kept", "Ana Maria", "Ana Maria"},
      {"70 e-acute keep 64", seventy_e, sixty_four_e},
      {"cut ends in spaces", sixty_then_spaces, std::string(60, 'x')},
      {"ill-formed bytes repaired", std::string("Bo\xff"), "Bo\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_display_name(c.in), c.want) << c.name;
  // 64 letters of two bytes each give 128, so the limit counts code points.
  EXPECT_EQ(normalize_display_name(seventy_e).size(), 128u);
}

TEST(IdentifierJson, ReadersGiveParserTexts) {
  using nlohmann::json;
  // A string of the wrong form gives the parser's own text, while a value of another JSON type
  // gives a message naming the type found.
  EXPECT_EQ(read_participant_id(json("0123456789"))->str(), "0123456789");
  EXPECT_EQ(read_participant_id(json("ABC")).error().message, kPidError);
  EXPECT_EQ(read_participant_id(json(5)).error().message,
            "invalid type: number, expected a string");

  EXPECT_TRUE(read_public_key_handle(json(std::string(43, 'A'))).ok());
  EXPECT_EQ(read_public_key_handle(json("AB")).error().message, kHandleError);
  EXPECT_EQ(read_public_key_handle(json(nullptr)).error().message,
            "invalid type: null, expected a string");

  // This value is an ordered_json and the others are plain json, so the reader has to accept both.
  const nlohmann::ordered_json ok = "a1_0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(read_ovidra_identity(ok).ok());
  EXPECT_EQ(read_ovidra_identity(json("a1_")).error().message, "invalid Ovidra identity");
  EXPECT_EQ(read_ovidra_identity(json::array()).error().message,
            "invalid type: array, expected a string");
}

TEST(FixedValues, ArePinned) {
  // These values are shared with every program that must meet in the same rooms.
  EXPECT_EQ(kParticipantIdLine, "qev/participant-id/v2\n");
  EXPECT_EQ(kAdHocRoomLabel, "qev/adhoc-room/v2");
  EXPECT_EQ(kDisplayNamePrefix, "qev/display-name/v1:");
  EXPECT_EQ(kLinkScheme, "qev");
  EXPECT_EQ(DEV_LINK_SCHEME, "qev-dev");
  // Ties three constants together: the development scheme must equal the normal scheme, a dash and
  // the suffix, so none of them can change alone.
  EXPECT_EQ(std::string(kLinkScheme) + "-" + std::string(kDevLinkSchemeSuffix), DEV_LINK_SCHEME);
  EXPECT_EQ(kWebInviteHost, "qev.app");
  EXPECT_EQ(kDefaultSignalingUrl, "wss://signal.qev.app");
  EXPECT_EQ(kDefaultStunServers[0], "stun:stun1.qev.app:19302");
  EXPECT_EQ(kDefaultStunServers[1], "stun:stun2.qev.app:19302");
}

}  // namespace
}  // namespace qev::core
