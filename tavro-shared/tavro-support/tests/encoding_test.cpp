/*
 * Checks the base64, base64url, base32 and hex codecs in both directions. Known pairs show that
 * encoding and decoding agree; the other tests show that a decoder returns no value for text that
 * its encoder would not write, with upper-case hex digits as the tolerated exception. That
 * strictness gives each byte string a single base64 or base32 text.
 */
#include "tavro/support/encoding.hpp"

#include <gtest/gtest.h>

namespace ts = tavro::support;

namespace {

// Turns text into bytes by length, so a zero byte would not end it.
ts::Bytes bytes(std::string_view s) { return ts::Bytes(s.begin(), s.end()); }

TEST(Encoding, Rfc4648Vectors) {
  struct Case { std::string_view in, b64, b64url, b32, hex; };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "MY", "66"},
      {"fo", "Zm8=", "Zm8", "MZXQ", "666f"},
      {"foo", "Zm9v", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const auto& c : cases) {
    const auto b = bytes(c.in);
    EXPECT_EQ(ts::base64_encode(b), c.b64) << c.in;
    EXPECT_EQ(ts::base64url_encode(b), c.b64url) << c.in;
    EXPECT_EQ(ts::base32_encode(b), c.b32) << c.in;
    EXPECT_EQ(ts::hex_encode(b), c.hex) << c.in;
    EXPECT_EQ(ts::base64_decode(c.b64), b) << c.in;
    EXPECT_EQ(ts::base64url_decode(c.b64url), b) << c.in;
    EXPECT_EQ(ts::base32_decode(c.b32), b) << c.in;
    EXPECT_EQ(ts::hex_decode(c.hex), b) << c.in;
  }
  // The bits split into 62, 63 and 60. The first two values are where the alphabets differ, "-_"
  // against "+/", and 60 is "8" in both.
  const ts::Bytes high{0xfb, 0xff};
  EXPECT_EQ(ts::base64url_encode(high), "-_8");
  EXPECT_EQ(ts::base64_encode(high), "+/8=");
}

TEST(Encoding, NonCanonicalInputIsRefused) {
  // Spare bits are those left over after the last whole byte, and they must be zero. "Zg" ends in
  // 100000 and gives "f"; "Zh" ends in 100001 and would give the same byte, so it is refused.
  struct Case { const char* name; std::string_view text; std::optional<ts::Bytes> (*decode)(std::string_view); };
  const Case cases[] = {
      {"b64url padding", "Zg==", ts::base64url_decode},
      {"b64url spare bits", "Zh", ts::base64url_decode},
      {"b64url std alphabet", "+/8", ts::base64url_decode},
      {"b64url length 1 mod 4", "Zm9vY", ts::base64url_decode},
      {"b64url whitespace", "Zm9 v", ts::base64url_decode},
      {"b64 missing padding", "Zg", ts::base64_decode},
      {"b64 too much padding", "Zm8==", ts::base64_decode},
      {"b64 spare bits", "Zh==", ts::base64_decode},
      {"b64 url alphabet", "-_8=", ts::base64_decode},
      {"b64 inner padding", "Zg==Zg==", ts::base64_decode},
      {"b32 lower case", "mzxw6", ts::base32_decode},
      {"b32 spare bits", "MZ", ts::base32_decode},
      {"b32 impossible length", "MZX", ts::base32_decode},
      {"b32 digit 1", "MZXW1", ts::base32_decode},
      {"hex odd", "666", ts::hex_decode},
      {"hex non-digit", "6g", ts::hex_decode},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decode(c.text).has_value()) << c.name;
  // Hex takes both letter cases, even mixed in one text, unlike base32.
  EXPECT_EQ(ts::hex_decode("FB0a"), (ts::Bytes{0xfb, 0x0a}));
}

// Every byte outside a variant's alphabet is refused wherever it stands, the
// bytes of 0x80 and above included (such a byte once read like "/" or "_").
TEST(Encoding, EveryByteOutsideTheAlphabetIsRefused) {
  struct Variant {
    const char* name;
    std::string_view alphabet;
    std::string_view valid;  // decodes; one of its symbols is replaced below
    std::optional<ts::Bytes> (*decode)(std::string_view);
  };
  constexpr std::string_view kCommon =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // With '=' listed here the loop skips it for base64, where it is padding. For base64url it is
  // tried and must be refused.
  const std::string b64 = std::string(kCommon) + "+/=";
  const std::string b64url = std::string(kCommon) + "-_";
  const Variant variants[] = {
      {"b64", b64, "QUFBQUFB", ts::base64_decode},
      {"b64url", b64url, "QUFBQUFB", ts::base64url_decode},
  };
  for (const auto& v : variants) {
    // Guards against a decoder that refuses everything, which would pass the loop below.
    ASSERT_TRUE(v.decode(v.valid)) << v.name;
    std::string accepted;  // "byte@position" of each wrongly accepted text
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      if (v.alphabet.find(c) != std::string_view::npos) continue;
      // Covers the first and last symbol of the first group of four and the end of the text, where
      // a decoder may take another path.
      for (std::size_t at : {std::size_t{0}, std::size_t{3}, v.valid.size() - 1}) {
        std::string text(v.valid);
        text[at] = c;
        if (v.decode(text)) accepted += " " + std::to_string(b) + "@" + std::to_string(at);
      }
    }
    EXPECT_EQ(accepted, "") << v.name;
  }
  // The cases that were read as "QUF/" and "QUF_".
  EXPECT_FALSE(ts::base64_decode("QUF\xc2"));
  EXPECT_FALSE(ts::base64url_decode("QUF\xff"));
  // The real "/" still counts as 63: 16, 20, 5 and 63 join to 0x41, 0x41, 0x7f.
  EXPECT_EQ(ts::base64_decode("QUF/"), (ts::Bytes{0x41, 0x41, 0x7f}));
}

}  // namespace
