#include "qev/rtc/ice_config.hpp"

#include <gtest/gtest.h>

namespace qev::rtc {
namespace {

const TurnServer kTurn{"turns:relay.test:5349", "user", "secret"};

TEST(IceConfig, ForStage) {
  const IceConfig normal{{"stun:a.test"}, kTurn, false};
  EXPECT_EQ(IceConfig::for_stage(normal, false), (IceConfig{{"stun:a.test"}, std::nullopt, false}));
  EXPECT_EQ(IceConfig::for_stage(normal, true), normal);
  const IceConfig forced{{"stun:a.test"}, kTurn, true};
  EXPECT_EQ(IceConfig::for_stage(forced, false), forced);
  EXPECT_EQ(IceConfig::for_stage(forced, true), forced);
}

TEST(IceConfig, ServerEntries) {
  EXPECT_TRUE(ice_server_entries(IceConfig{}).empty());
  EXPECT_EQ(ice_server_entries(IceConfig{{}, kTurn, false}),
            (std::vector<IceServerEntry>{{{"turns:relay.test:5349"}, IceCredentials{"user", "secret"}}}));
  EXPECT_EQ(ice_server_entries(IceConfig{{"stun:a.test", "stuns:b.test"}, kTurn, false}),
            (std::vector<IceServerEntry>{{{"stun:a.test", "stuns:b.test"}, std::nullopt},
                                         {{"turns:relay.test:5349"}, IceCredentials{"user", "secret"}}}));
}

TEST(IceConfig, StunUrlEdges) {
  struct Case {
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {"STUNS:host.test", true},
      {"stun://user@host.test:3478", true},
      {"turn:host.test", false},
      {"stun", false},
      {"stun:" + std::string(508, 'h'), false},
      {"stun:host.test :3478", false},
      {" stun:host.test", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_stun_url(c.url), c.valid) << c.url;
}

TEST(IceConfig, ErrorTexts) {
  EXPECT_EQ(display(IceConfigError::bad_stun_url(1)), "STUN-Server 2 ist keine gültige stun:- oder stuns:-Adresse.");
  EXPECT_EQ(display(IceConfigError::forced_relay_invalid(core::TurnConfigError::UrlScheme)),
            "TURN-Relay ist erzwungen, aber die Konfiguration ist ungültig: TURN URL must use turn: or turns:.");
}

}  // namespace
}  // namespace qev::rtc
