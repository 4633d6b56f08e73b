// A link pair whose policy allows only relayed candidates, through coturn in
// the test network namespace (scripts/netns-run); skipped elsewhere.
#include <gtest/gtest.h>

#include "coturn.hpp"
#include "link_pair.hpp"

namespace qev::session::test {
namespace {

TEST(LinkRelayTest, RelayOnlyLinksConnectThroughTheTurnServer) {
  namespace bridge = rtc_bridge::test;
  const auto addresses = bridge::test_addresses();
  if (!addresses) GTEST_SKIP() << "needs the test network namespace (run through scripts/netns-run)";
  bridge::Coturn coturn;
  if (!coturn.start(addresses->server)) GTEST_SKIP() << "coturn could not be started";

  rtc::IceConfig ice;
  ice.turn = rtc::TurnServer{"turn:" + addresses->server + ":3478?transport=udp", bridge::kUser, bridge::kPassword};
  ice.relay_only = true;
  LinkPair pair(ice, {addresses->peer_a}, {addresses->peer_b});
  pair.start();
  EXPECT_TRUE(pair.lower_log.wait_for([](const auto& r) { return has_hello(r, 1); }, 30s));
  EXPECT_TRUE(pair.upper_log.wait_for([](const auto& r) { return has_hello(r, 1); }, 30s));
  // Relay-only from the start: no relay stage later, and only relayed candidates.
  const auto configs = pair.lower_factory->configs();
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_TRUE(configs[0].relay_only);
  const auto lines = pair.candidate_lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
}

}  // namespace
}  // namespace qev::session::test
