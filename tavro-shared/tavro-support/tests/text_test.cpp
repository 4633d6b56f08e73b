/*
 * Checks UTF-8 validation, repair and counting, then white space trimming and detection, on
 * literal byte strings that include malformed ones.
 */
#include "tavro/support/text.hpp"

#include <gtest/gtest.h>

namespace ts = tavro::support;

namespace {

TEST(Utf8, Validity) {
  struct Case { const char* name; std::string_view text; bool valid; };
  // The overlong row spells "/" in two bytes, the surrogate row is U+D800, and "above max" is
  // U+110000, one past the last code point.
  const Case cases[] = {
      {"ascii", "abc", true},
      {"umlaut", "gr\xc3\xbc\xc3\x9f", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"overlong", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above max", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe2\x82", false},
      {"lone continuation", "\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::is_valid_utf8(c.text), c.valid) << c.name;
  EXPECT_EQ(ts::to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
  // The two bytes of the cut-off sequence become one U+FFFD together, not one each.
  EXPECT_EQ(ts::to_valid_utf8("\xe2\x82z"), "\xef\xbf\xbdz");
  EXPECT_EQ(ts::code_point_count("gr\xc3\xbc\xc3\x9f"), 4u);
}

TEST(WhiteSpace, TrimsEveryWhiteSpaceCharacter) {
  // U+0085, U+00A0, U+2028, U+3000 and ASCII space and tab around the text.
  EXPECT_EQ(ts::trim_white_space("\xc2\x85\xc2\xa0 \t abc d\xe2\x80\xa8\xe3\x80\x80"), "abc d");
  EXPECT_EQ(ts::trim_white_space(" \n "), "");
  // U+200B (zero width space) has no White_Space property.
  EXPECT_EQ(ts::trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  // An invalid byte is not white space: it stays and ends the trimming.
  EXPECT_EQ(ts::trim_white_space("x\xff "), "x\xff");
  // The literal is split because `\x83b` would be read as one longer hex escape.
  EXPECT_TRUE(ts::contains_white_space("a\xe2\x80\x83" "b"));
  EXPECT_FALSE(ts::contains_white_space("ab"));
}

}  // namespace
