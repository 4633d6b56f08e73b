#include <string>

#include <gtest/gtest.h>

#include "qev/core/constants.hpp"
#include "qev/core/invite.hpp"
#include "test_codes.hpp"

namespace qev::core {
namespace {

using test::kValidCode;
using test::kValidGrouped;

TEST(InviteLink, ParseTable) {
  const std::string g(kValidGrouped);
  const std::string c(kValidCode);
  struct Case {
    std::string_view name;
    std::string word;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"room link", "qev://room/" + g, c},
      {"dev scheme", "qev-dev://room/" + g, c},
      {"scheme and host upper case", "QEV://ROOM/" + g, c},
      {"user info and port", "qev://me@room:8080/" + g, c},
      {"two @ keep the last part", "qev://a@b@room/" + g, c},
      {"two colons drop only the numeric port", "qev://x:room:99/" + g, std::nullopt},
      {"query after code", "qev://room/" + g + "?from=mail", c},
      {"fragment after code", "qev://room/" + g + "#x", c},
      {"slashes around code", "qev://room//" + g + "///", c},
      {"several segments take the last", "qev://room/old/" + g, c},
      {"other host", "qev://door/" + g, std::nullopt},
      {"port followed by letters", "qev://room:80a/" + g, std::nullopt},
      {"no path", "qev://room", ""},
      {"only slashes", "qev://room///", ""},
      {"web link", "https://qev.app/call#" + g, c},
      {"web link host upper case", "HTTPS://QEV.APP/call#" + g, c},
      {"web link trailing slash", "https://qev.app/call/#" + g, c},
      {"web link path case", "https://qev.app/Call#" + g, std::nullopt},
      {"web link further segment", "https://qev.app/call/x#" + g, std::nullopt},
      {"web link without fragment", "https://qev.app/call", std::nullopt},
      {"web link empty fragment", "https://qev.app/call#", ""},
      {"web link escaped dash", "https://qev.app/call#K7PQ%2D2MXR%2dBT4WNZ9CHD66", c},
      {"broken escapes dropped", "https://qev.app/call#K7PQ%G12MXRBT4WNZ9CHD66%4", "K7PQG12MXRBT4WNZ9CHD664"},
      {"other host", "https://example.org/call#" + g, std::nullopt},
      {"plain http", "http://qev.app/call#" + g, std::nullopt},
      {"scheme with digit first", "1qev://room/" + g, std::nullopt},
      {"scheme with underscore", "q_ev://room/" + g, std::nullopt},
      {"nothing before separator", "://room/" + g, std::nullopt},
      {"no separator", g, std::nullopt},
  };
  for (const auto& cs : cases) EXPECT_EQ(parse_invite_link(cs.word), cs.want) << cs.name;
}

TEST(InviteLink, PercentDecodeLossy) {
  EXPECT_EQ(percent_decode_lossy("a%2Db%2dc"), "a-b-c");
  EXPECT_EQ(percent_decode_lossy("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode_lossy("%"), "%");
  EXPECT_EQ(percent_decode_lossy("x%ff"), "x\ufffd");
  EXPECT_EQ(percent_decode_lossy("%C3%A9"), "\u00e9");
}

TEST(JoinField, ReadTable) {
  using K = JoinInputErrorKind;
  const std::string g(kValidGrouped);
  struct Case {
    std::string_view name;
    std::string in;
    std::optional<JoinInputError> want;  // nullopt: kValidCode
  };
  const Case cases[] = {
      {"bare code", "  " + g + "\n", std::nullopt},
      {"room link", "qev://room/" + g, std::nullopt},
      {"only spaces", " \u3000 \t", JoinInputError{K::Empty, 0}},
      {"only dashes", "----", JoinInputError{K::WrongLength, 0}},
      {"outdated", "ABCD-EFGH-JKLM", JoinInputError{K::Outdated, 12}},
      {"wrong length", "ABCD-EFGH-JKLM-NPQ", JoinInputError{K::WrongLength, 15}},
      {"bad character", "K7PQ-2MXR-BT4W-NZ9C-HD6O", JoinInputError{K::BadCharacter, 0}},
      {"bad check", "K7PQ-2MXR-BT4W-NZ9C-HD67", JoinInputError{K::BadCheck, 0}},
      {"low entropy", std::string(19, 'B') + "3", JoinInputError{K::LowEntropy, 0}},
      {"web link with empty fragment", "https://qev.app/call#", JoinInputError{K::WrongLength, 0}},
      {"link that is no invitation and a bare code", "see https://example.org/x " + g,
       JoinInputError{K::NotAnInvitation, 0}},
      {"first link decides", "qev://room/ABCD-EFGH-JKLM https://qev.app/call#" + g,
       JoinInputError{K::Outdated, 12}},
  };
  for (const auto& c : cases) {
    auto got = InviteCode::from_link_or_code(c.in);
    if (!c.want) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->str(), kValidCode) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    }
  }
}

TEST(InvitationTexts, ExactAndReadBack) {
  const std::string app_link = room_link(kLinkScheme, kValidCode);
  EXPECT_EQ(app_link, "qev://room/K7PQ-2MXR-BT4W-NZ9C-HD66");
  EXPECT_EQ(web_invite_link(kValidCode), "https://qev.app/call#K7PQ-2MXR-BT4W-NZ9C-HD66");

  EXPECT_EQ(invite_text_app(app_link, kValidCode, InviteLanguage::English),
            "You're invited to a video call on Qev.\n"
            "\n"
            "Join with Qev:\n"
            "qev://room/K7PQ-2MXR-BT4W-NZ9C-HD66\n"
            "\n"
            "Don't have Qev yet? Download it here:\n"
            "https://qev.app\n"
            "\n"
            "Then open Qev and paste this code:\n"
            "K7PQ-2MXR-BT4W-NZ9C-HD66");
  EXPECT_EQ(invite_text_app(app_link, kValidCode, InviteLanguage::German),
            "Ich lade dich zu einem Videogespräch mit Qev ein.\n"
            "\n"
            "Mit Qev beitreten:\n"
            "qev://room/K7PQ-2MXR-BT4W-NZ9C-HD66\n"
            "\n"
            "Noch kein Qev? Hier herunterladen:\n"
            "https://qev.app\n"
            "\n"
            "Danach Qev öffnen und diesen Code einfügen:\n"
            "K7PQ-2MXR-BT4W-NZ9C-HD66");
  EXPECT_EQ(invite_text_web(kValidCode, InviteLanguage::English),
            "You're invited to a video call on Qev.\n"
            "\n"
            "Join in your browser or in the Qev app:\n"
            "https://qev.app/call#K7PQ-2MXR-BT4W-NZ9C-HD66\n"
            "\n"
            "Code for the Qev app:\n"
            "K7PQ-2MXR-BT4W-NZ9C-HD66");
  EXPECT_EQ(invite_text_web(kValidCode, InviteLanguage::German),
            "Ich lade dich zu einem Videogespräch mit Qev ein.\n"
            "\n"
            "Im Browser oder in der Qev-App beitreten:\n"
            "https://qev.app/call#K7PQ-2MXR-BT4W-NZ9C-HD66\n"
            "\n"
            "Code für die Qev-App:\n"
            "K7PQ-2MXR-BT4W-NZ9C-HD66");

  // A whole pasted invitation of any kind and language yields its code.
  for (auto lang : {InviteLanguage::English, InviteLanguage::German}) {
    for (const auto& text :
         {invite_text_app(app_link, kValidCode, lang), invite_text_web(kValidCode, lang),
          invite_text_app(room_link(DEV_LINK_SCHEME, kValidCode), kValidCode, lang)}) {
      auto code = InviteCode::from_link_or_code(text);
      ASSERT_TRUE(code.ok()) << text;
      EXPECT_EQ(code->str(), kValidCode);
    }
  }
}

TEST(InvitationTexts, LanguageChoice) {
  struct Case {
    std::string_view tag;
    InviteLanguage want;
  };
  const Case cases[] = {
      {"de", InviteLanguage::German},    {"DE-at", InviteLanguage::German},
      {"de_CH", InviteLanguage::German}, {"den", InviteLanguage::English},
      {"en-US", InviteLanguage::English}, {"", InviteLanguage::English},
  };
  for (const auto& c : cases) EXPECT_EQ(invite_language_for(c.tag), c.want) << c.tag;
}

TEST(JoinErrorKeys, Table) {
  using K = JoinInputErrorKind;
  EXPECT_EQ(join_error_key(K::Empty), "err.join.empty");
  EXPECT_EQ(join_error_key(K::NotAnInvitation), "err.join.notAnInvitation");
  EXPECT_EQ(join_error_key(K::Outdated), "err.join.outdated");
  EXPECT_EQ(join_error_key(K::WrongLength), "err.join.wrongLength");
  EXPECT_EQ(join_error_key(K::BadCharacter), "err.join.badCharacter");
  EXPECT_EQ(join_error_key(K::BadCheck), "err.join.badCheck");
  EXPECT_EQ(join_error_key(K::LowEntropy), "err.join.lowEntropy");
}

}  // namespace
}  // namespace qev::core
