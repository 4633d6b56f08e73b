#include "qev/session/ice_servers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qev/log/capture.hpp"

namespace qev::session {
namespace {

using core::TurnConfigError;

TurnSettings no_turn() { return std::optional<core::TurnUrl>{}; }
TurnSettings turn_error(TurnConfigError e) { return tavro::support::err(e); }
TurnSettings turn_server(bool relay) {
  return std::optional<core::TurnUrl>{core::TurnUrl{"turns:relay.test:5349", "user", "secret", relay}};
}
const TurnServer kServer{"turns:relay.test:5349", "user", "secret"};

std::vector<std::string> stuns(std::size_t n) {
  return std::vector<std::string>(n, "stun:stun.test:3478");
}

TEST(IceServers, ErrorPrecedenceAndFallback) {
  struct Case {
    const char* name;
    std::vector<std::string> stun;
    TurnSettings turn;
    bool force;
    std::optional<IceConfigError> error;
    std::optional<TurnConfigError> problem;
  };
  const Case cases[] = {
      {"nine STUN entries", stuns(9), turn_server(false), false,
       IceConfigError::too_many_stun_servers(), std::nullopt},
      {"forced relay reports TURN first", stuns(9), turn_error(TurnConfigError::HostMissing), true,
       IceConfigError::forced_relay_invalid(TurnConfigError::HostMissing), std::nullopt},
      {"forced relay without TURN", {}, no_turn(), true,
       IceConfigError::forced_relay_invalid(TurnConfigError::UrlMissing), std::nullopt},
      {"bad TURN falls back to STUN", stuns(2), turn_error(TurnConfigError::UrlMissing), false,
       std::nullopt, TurnConfigError::UrlMissing},
      {"bad STUN wins over bad TURN", {"stun:ok.test", "turn:x.test"},
       turn_error(TurnConfigError::UrlMissing), false, IceConfigError::bad_stun_url(1), std::nullopt},
      {"empty STUN list", {}, no_turn(), false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    qev::log::Capture cap;
    auto got = ice_servers_from_settings(c.stun, c.turn, c.force);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name;
      EXPECT_TRUE(cap.events().empty()) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->turn_problem, c.problem) << c.name;
      EXPECT_FALSE(got->config.turn) << c.name;
      EXPECT_EQ(got->config.stun_urls.size(), c.stun.size()) << c.name;
      EXPECT_EQ(cap.events_for("qev_rtc::ice").size(), c.problem ? 1u : 0u) << c.name;
    }
  }
}

TEST(IceServers, TurnProblemWarningCarriesOnlyTheCause) {
  qev::log::Capture cap;
  auto got = ice_servers_from_settings({}, turn_error(TurnConfigError::UrlMissing), false);
  ASSERT_TRUE(got.ok());
  const auto events = cap.events_for("qev_rtc::ice");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, qev::log::Level::Warn);
  EXPECT_EQ(events[0].message, "TURN settings are not usable, connecting with STUN only");
  EXPECT_EQ(events[0].value("reason"), "TURN URL is missing.");
}

TEST(IceServers, UsableTurnServer) {
  auto normal = ice_servers_from_settings(stuns(1), turn_server(false), false);
  ASSERT_TRUE(normal.ok());
  EXPECT_EQ(normal->config, (IceConfig{{"stun:stun.test:3478"}, kServer, false}));
  EXPECT_FALSE(normal->turn_problem);

  auto forced = ice_servers_from_settings({}, turn_server(true), true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->config, (IceConfig{{}, kServer, true}));
}

TEST(IceServers, StunEntriesAreTrimmedAndChecked) {
  auto got =
      ice_servers_from_settings({"  STUN:a.test:3478\t", "stun:[::1]:3478"}, no_turn(), false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->config.stun_urls,
            (std::vector<std::string>{"STUN:a.test:3478", "stun:[::1]:3478"}));
  // A stuns: server is refused, never contacted as plain STUN.
  auto secure = ice_servers_from_settings({"stun:a.test", " Stuns:b.test:5349"}, no_turn(), false);
  ASSERT_FALSE(secure.ok());
  EXPECT_EQ(secure.error(), IceConfigError::secure_stun_url(1));

  struct Case {
    std::string url;
    bool valid;
  };
  const Case cases[] = {
      {"stun:host.test", true},
      {"Stun:host.test:19302", true},
      {"turn:host.test", false},
      {"host.test", false},
      {"stun:host .test", false},
      {"stun:host.test\t", false},
      {"stun:host.test\x7f", false},
      {"stun:host.test\xc2\x85", false},
      {"stun:" + std::string(507, 'h'), true},
      {"stun:" + std::string(508, 'h'), false},
      {"stun:", false},
      {"stun:host\xff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_stun_url(c.url), c.valid) << c.url;
}

TEST(IceServers, ErrorTextsNameThePositionNeverTheUrl) {
  EXPECT_EQ(display(IceConfigError::bad_stun_url(1)),
            "STUN-Server 2 ist keine gültige stun:- oder stuns:-Adresse.");
  EXPECT_EQ(display(IceConfigError::too_many_stun_servers()), "Es sind höchstens 8 STUN-Server erlaubt.");
  EXPECT_EQ(display(IceConfigError::forced_relay_invalid(TurnConfigError::CredentialMissing)),
            "TURN-Relay ist erzwungen, aber die Konfiguration ist ungültig: TURN credential is missing.");
}

}  // namespace
}  // namespace qev::session
