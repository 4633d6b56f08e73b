/*
 * Pins how TURN settings are read, which ICE server authorities are accepted, and how type and
 * ufrag are taken from candidate lines and matched against a session description. The tests are
 * independent of each other and use literal texts only. Most inputs sit on an edge of a rule, such
 * as ports, brackets, letter case or line breaks.
 */
#include "qev/core/ice_policy.hpp"

#include <gtest/gtest.h>

namespace qev::core {
namespace {

using TurnError = TurnConfigError;

TEST(TurnUrl, ParseTable) {
  struct Case {
    std::string_view name;
    // An unset value and a blank one lead to the same result, as the first two cases show.
    std::optional<std::string_view> url, user, cred;
    bool force;
    std::optional<TurnError> error;  // nullopt: configured or not, see `configured`
    bool configured;
  };
  // Missing parts are reported in a fixed order: URL, scheme, host, username, credential. No
  // settings at all is a valid, unconfigured result, but a username alone or the forced flag makes
  // the URL mandatory. A port that is out of range counts as a missing host, while an empty port
  // after the colon is accepted.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, false},
      {"blank texts", " ", "", "\t", false, std::nullopt, false},
      {"forced without url", "", "", "", true, TurnError::UrlMissing, false},
      {"user without url", "", "ana", "", false, TurnError::UrlMissing, false},
      {"turn alone", "turn", "u", "c", false, TurnError::HostMissing, false},
      {"TURNS alone", "TURNS", "u", "c", false, TurnError::HostMissing, false},
      {"no scheme", "relay.test", "u", "c", false, TurnError::UrlScheme, false},
      {"stun scheme", "stun:127.0.0.1", "u", "c", false, TurnError::UrlScheme, false},
      {"empty authority", "turn:", "u", "c", false, TurnError::HostMissing, false},
      {"only slashes", "turn://", "u", "c", false, TurnError::HostMissing, false},
      {"port too large", "turn:127.0.0.1:99999", "u", "c", false, TurnError::HostMissing, false},
      {"empty port", "turn:127.0.0.1:", "u", "c", false, std::nullopt, true},
      {"no user", "turn:127.0.0.1", "", "", false, TurnError::UsernameMissing, false},
      {"no credential", "turn:127.0.0.1", "u", " ", false, TurnError::CredentialMissing, false},
      {"upper-case scheme", "TURNS:127.0.0.1:5349", "u", "c", false, std::nullopt, true},
  };
  // A good parse can still hold an empty optional, so success and being configured are checked
  // separately.
  for (const auto& c : cases) {
    auto got = TurnUrl::parse(c.url, c.user, c.cred, c.force);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->has_value(), c.configured) << c.name;
    }
  }
  // All three texts are trimmed, while the query part stays in the URL. The next URL shows that an
  // upper-case scheme is kept as written.
  auto ok = TurnUrl::parse(" turn:127.0.0.1:3478?transport=tcp ", " ana ", " pw ", true);
  ASSERT_TRUE(ok.ok() && ok->has_value());
  EXPECT_EQ(**ok, (TurnUrl{"turn:127.0.0.1:3478?transport=tcp", "ana", "pw", true}));
  EXPECT_EQ((*TurnUrl::parse("TURNS:127.0.0.1:5349", "u", "c", false))->url, "TURNS:127.0.0.1:5349");
}

TEST(TurnConfigError, Texts) {
  EXPECT_EQ(text(TurnError::UrlMissing), "TURN URL is missing.");
  EXPECT_EQ(text(TurnError::UrlScheme), "TURN URL must use turn: or turns:.");
  EXPECT_EQ(text(TurnError::HostMissing), "TURN URL host is missing.");
  EXPECT_EQ(text(TurnError::UsernameMissing), "TURN username is missing.");
  EXPECT_EQ(text(TurnError::CredentialMissing), "TURN credential is missing.");
}

TEST(IceAuthority, Table) {
  struct Case {
    std::string_view text;
    bool want;
  };
  // Text before the last @ is user information, so a@b@host has the host "host". IPv6 needs
  // brackets and may not carry a zone. Ports run from 0 to 65535 and may have leading zeros: 00080
  // passes, 65536 does not.
  const Case cases[] = {
      {"127.0.0.1", true},       {"//127.0.0.1:3478", true}, {"name@127.0.0.1", true},
      {"[::1]", true},           {"[::1]:443", true},        {"[::1]:", true},
      {"host_name.test:00080", true}, {"127.0.0.1/path#x", true}, {"127.0.0.1?x=1", true},
      {"a@b@host", true},        {"h\u00f6st%41", true},     {"host:0", true},
      {"", false},               {"//", false},              {":3478", false},
      {"user@", false},          {"[::1", false},            {"[::1]x", false},
      {"[zz]", false},           {"::1", false},             {"ho st", false},
      {"127.0.0.1:12a", false},  {"127.0.0.1:65536", false}, {"a|b", false},
      {"a\u00a0b", false},       {"a^b", false},             {"[fe80::1%eth0]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ice_authority(c.text), c.want) << c.text;
}

// The word after the first typ decides, in either letter case and after a tab as well as a space.
// With "typ foo typ host" the later, known type is not looked at.
TEST(Candidates, TypeAndUfrag) {
  const std::string_view base = "candidate:1 1 udp 100 127.0.0.1 50000 typ host generation 0";
  EXPECT_EQ(candidate_type(base), CandidateType::Host);
  EXPECT_EQ(candidate_type("candidate:1 1 udp 100 10.0.0.1 5 TYP RELAY raddr 1"), CandidateType::Relay);
  EXPECT_EQ(candidate_type("candidate:1 1 udp 100 10.0.0.1 5 typ\tsrflx"), CandidateType::Srflx);
  EXPECT_EQ(candidate_type("candidate:1 1 udp 100 10.0.0.1 5 typ prflx"), CandidateType::Prflx);
  EXPECT_EQ(candidate_type("candidate:1 1 udp 100 10.0.0.1 5 typ"), CandidateType::Other);
  EXPECT_EQ(candidate_type("candidate:1 1 udp 100 10.0.0.1 5 typ foo typ host"), CandidateType::Other);
  EXPECT_EQ(candidate_type("candidate:1"), CandidateType::Other);

  EXPECT_EQ(candidate_ufrag("candidate:1 typ host ufrag AbC1 network-id 1"), "AbC1");
  EXPECT_EQ(candidate_ufrag("candidate:1 UFRAG x"), "x");
  EXPECT_EQ(candidate_ufrag("candidate:1 typ host"), std::nullopt);
  EXPECT_EQ(candidate_ufrag("candidate:1 ufrag"), std::nullopt);
}

TEST(Candidates, MatchDescription) {
  const std::string_view desc = "v=0\r\na=ice-ufrag:AbC1\r\na=ice-pwd:x\r\n";
  // A candidate without a ufrag matches, as there is nothing to compare.
  EXPECT_TRUE(candidate_matches_description("candidate:1 typ host", desc));
  EXPECT_TRUE(candidate_matches_description("candidate:1 ufrag AbC1", desc));
  // The ufrag value is compared with case, whereas the attribute name is not, as the next line
  // shows; outer spaces around the value are dropped there. A space before the attribute hides the
  // line.
  EXPECT_FALSE(candidate_matches_description("candidate:1 ufrag abc1", desc));
  EXPECT_TRUE(candidate_matches_description("candidate:1 ufrag AbC1", "A=ICE-UFRAG:  AbC1  "));
  EXPECT_FALSE(candidate_matches_description("candidate:1 ufrag AbC1", " a=ice-ufrag:AbC1"));
  // U+2028 and vertical tab end a line too, and the second ufrag line is enough for a match. The
  // literal is split because the a after \x0b would otherwise be read as another hex digit.
  EXPECT_TRUE(candidate_matches_description("candidate:1 ufrag Z",
                                            "x\u2028a=ice-ufrag:Y\x0b" "a=ice-ufrag:Z"));
  EXPECT_FALSE(candidate_matches_description("candidate:1 ufrag Z", "a=ice-ufrag:"));
}

}  // namespace
}  // namespace qev::core
