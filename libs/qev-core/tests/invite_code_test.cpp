#include <array>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "qev/core/constants.hpp"
#include "qev/core/ids.hpp"
#include "qev/core/invite.hpp"
#include "test_codes.hpp"

namespace qev::core {
namespace {

using test::kValidCode;
using test::with_check;

TEST(InviteCheckSymbol, KnownPayloads) {
  EXPECT_EQ(with_check(std::string(19, 'A')), std::string(19, 'A') + "A");
  // Field sum of all 19 weights is 25, the character 3.
  EXPECT_EQ(with_check(std::string(19, 'B')), std::string(19, 'B') + "3");
  EXPECT_EQ(with_check("K7PQ2MXRBT4WNZ9CHD6"), kValidCode);
}

TEST(InviteCode, ParseTable) {
  using K = InviteCodeErrorKind;
  const std::string code(kValidCode);
  std::string one_changed = code;
  one_changed[3] = one_changed[3] == 'A' ? 'B' : 'A';
  std::string swapped = code;
  std::swap(swapped[0], swapped[1]);
  std::string with_o = code;
  with_o[5] = 'O';
  std::string with_zero = code;
  with_zero[5] = '0';
  std::string with_i_and_bad_check = one_changed;
  with_i_and_bad_check[10] = 'I';

  struct Case {
    std::string_view name;
    std::string in;
    std::optional<InviteCodeError> want;  // nullopt: accepted as kValidCode
  };
  const Case cases[] = {
      {"plain", code, std::nullopt},
      {"lower case", "k7pq2mxrbt4wnz9chd66", std::nullopt},
      {"grouped", "K7PQ-2MXR-BT4W-NZ9C-HD66", std::nullopt},
      {"spaced", " K7PQ 2MXR BT4W NZ9C HD66 ", std::nullopt},
      {"dashes anywhere and noise", "--k7.pq2/mx*rb t4w_nz9c-hd6,6!", std::nullopt},
      {"one symbol changed", one_changed, InviteCodeError{K::BadCheck, 0}},
      {"two symbols swapped", swapped, InviteCodeError{K::BadCheck, 0}},
      {"letter O", with_o, InviteCodeError{K::BadCharacter, 0}},
      {"digit 0", with_zero, InviteCodeError{K::BadCharacter, 0}},
      {"bad character before bad check", with_i_and_bad_check, InviteCodeError{K::BadCharacter, 0}},
      {"dotless i becomes I", code.substr(0, 19) + "\u0131", InviteCodeError{K::BadCharacter, 0}},
      {"only dashes and spaces", "- - -", InviteCodeError{K::Empty, 0}},
      {"empty", "", InviteCodeError{K::Empty, 0}},
      {"outdated 6", "ABC-DEF", InviteCodeError{K::Outdated, 6}},
      {"outdated 12", "ABCD-EFGH-JKLM", InviteCodeError{K::Outdated, 12}},
      {"19", code.substr(0, 19), InviteCodeError{K::WrongLength, 19}},
      {"21", code + "A", InviteCodeError{K::WrongLength, 21}},
      {"nineteen B with check 3", std::string(19, 'B') + "3", InviteCodeError{K::LowEntropy, 0}},
      {"nineteen B with check A", std::string(19, 'B') + "A", InviteCodeError{K::BadCheck, 0}},
  };
  for (const auto& c : cases) {
    auto got = InviteCode::parse(c.in);
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->str(), kValidCode) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    }
  }
}

TEST(InviteCode, FullUnicodeUpperCase) {
  // A payload with "SS" in it, typed with a sharp s (two symbols) and long s (one symbol).
  const std::string code = with_check("K7PQ2MXSSBT4WNZ9CHD");
  ASSERT_TRUE(InviteCode::parse(code).ok());
  std::string sharp = code;
  sharp.replace(7, 2, "\u00df");
  EXPECT_EQ(InviteCode::parse(sharp)->str(), code);
  std::string long_s = code;
  long_s.replace(7, 2, "\u017f\u017f");
  EXPECT_EQ(InviteCode::parse(long_s)->str(), code);
  EXPECT_EQ(normalize_invite_text("a\u00dfb \u017f-\u0131"), "ASSBSI");
}

TEST(InviteCode, VarietyRules) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    bool ok;
  };
  const Case cases[] = {
      {"seven distinct symbols", "ACEGACEGBDFBDFACEGB", false},
      {"eight distinct symbols", "ACEGACEGBDFBDFACEGH", true},
      {"six ascending letters", "HJKLMNAB2C3D4E5F6G7", false},
      {"six ascending digits", "456789ACEGBDFHKMPRT", false},
      {"six equal", "KKKKKKA2C3D4E5F6G7H", false},
      {"six descending", "ZYXWVUAB2C3D4E5F6G7", false},
      {"five ascending", "HJKLMAB2C3D4E5F6G7Z", true},
      {"five equal", "KKKKKA2C3D4E5F6G7HZ", true},
      {"five descending", "ZYXWVA2C3D4E5F6G7HK", true},
      {"ascending across the N-P gap", "MNPQRSA2C3D4E5F6G7H", false},
  };
  for (const auto& c : cases) {
    auto got = InviteCode::parse(with_check(c.payload));
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    if (!c.ok && !got.ok()) {
      EXPECT_EQ(got.error().kind, InviteCodeErrorKind::LowEntropy) << c.name;
    }
  }
}

TEST(InviteCode, FromSymbolsUsesLowFiveBits) {
  std::array<std::uint8_t, 19> a{}, b{};
  const std::string_view payload = "K7PQ2MXRBT4WNZ9CHD6";
  for (std::size_t i = 0; i < 19; ++i) {
    a[i] = static_cast<std::uint8_t>(kInviteAlphabet.find(payload[i]));
    b[i] = static_cast<std::uint8_t>(a[i] + 32 * (i % 8));
  }
  EXPECT_EQ(InviteCode::from_symbols(a)->str(), kValidCode);
  EXPECT_EQ(InviteCode::from_symbols(b)->str(), kValidCode);
  std::array<std::uint8_t, 19> low{};  // bytes 0 and 32 are both A
  for (std::size_t i = 0; i < 19; ++i) low[i] = i % 2 ? 32 : 0;
  EXPECT_EQ(InviteCode::from_symbols(low).error().kind, InviteCodeErrorKind::LowEntropy);
}

TEST(InviteCode, GenerateGivesDistinctReadableCodes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto code = InviteCode::generate();
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(InviteCode::parse(code->str())->str(), code->str());
    seen.insert(code->str());
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(InviteCode, CopiesAndAssignmentsKeepTheCode) {
  // The code wipes its text before overwriting it; assignments must still carry the value.
  const InviteCode a = *InviteCode::parse(kValidCode);
  InviteCode b = *InviteCode::generate();
  InviteCode c = *InviteCode::generate();
  b = a;
  EXPECT_EQ(b, a);
  c = std::move(b);
  EXPECT_EQ(c.str(), kValidCode);
  const InviteCode& same = c;
  c = same;
  EXPECT_EQ(c.str(), kValidCode);
  InviteCode d(std::move(c));
  EXPECT_EQ(d.str(), kValidCode);
}

TEST(InviteCode, FormatGrouped) {
  EXPECT_EQ(InviteCode::format_grouped("k7pq2mxrbt4wnz9chd66"), "K7PQ-2MXR-BT4W-NZ9C-HD66");
  EXPECT_EQ(InviteCode::parse(kValidCode)->grouped(), "K7PQ-2MXR-BT4W-NZ9C-HD66");
  // A wrong check symbol is still grouped; other lengths stay ungrouped.
  EXPECT_EQ(InviteCode::format_grouped("K7PQ2MXRBT4WNZ9CHD6A"), "K7PQ-2MXR-BT4W-NZ9C-HD6A");
  EXPECT_EQ(InviteCode::format_grouped("k7pq-2mxr-bt4w-nz9c-hd6"), "K7PQ2MXRBT4WNZ9CHD6");
  EXPECT_EQ(InviteCode::format_grouped(""), "");
}

TEST(InviteCode, LooksGrouped) {
  struct Case {
    std::string_view word;
    bool want;
  };
  const Case cases[] = {
      {"K7PQ-2MXR-BT4W-NZ9C-HD66", true},
      {"K7PQ-2MXR-BT4W", true},
      {"AAAA-AAAA-AAAA", true},
      {"k7pq-2mxr-bt4w", false},
      {"K7PQ-2MXR", false},
      {"K7PQ-2MXR-BT4W-NZ9C", false},
      {"K7P-2MXR-BT4W", false},
      {"K7PQA-2MXR-BT4W", false},
      {"K7PQ--2MXR-BT4W", false},
      {"K7PQ-2MXR-BT4W-", false},
      {"K7PQ-2MXR-BT4I", false},
      {"K7PQ-2MXR-BT4O", false},
      {"K7PQ-2MXR-BT40", false},
      {"K7PQ-2MXR-BT41", false},
      {"K7PQ2MXRBT4WNZ9CHD66", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InviteCode::looks_grouped(c.word), c.want) << c.word;
}

TEST(RoomIdFromInviteCode, PinnedAndTypingIndependent) {
  const auto room = RoomId::from_invite_code(kAdHocRoomLabel, kValidCode);
  EXPECT_EQ(room.str(), "TQ7IIEGH3EOB");
  EXPECT_EQ(RoomId::from_invite_code(kAdHocRoomLabel, "k7pq-2mxr-bt4w-nz9c-hd66"), room);
  EXPECT_TRUE(RoomId::parse(room.str()).has_value());
  const auto other = RoomId::from_invite_code(kAdHocRoomLabel, with_check("K7PQ2MXRBT4WNZ9CHD7"));
  EXPECT_NE(other, room);
  EXPECT_TRUE(RoomId::parse(other.str()).has_value());
}

}  // namespace
}  // namespace qev::core
