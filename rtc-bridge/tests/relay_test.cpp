// Relay-only connection through a TURN server. Runs inside the test network
// namespace (scripts/netns-run) with coturn on 10.77.0.1; skipped elsewhere,
// so no packet ever leaves this machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

#include "coturn.hpp"
#include "harness.hpp"

namespace rtc_bridge::test {
namespace {

// Connects two peers whose only allowed route is a TURN relay, then reads each side's statistics
// to see which kind of candidate was chosen. The lookup follows ids, from transport to selected
// pair to local candidate, in separate passes, so the order of entries in the report does not
// matter. A candidate that is not found gives an empty string, which fails the comparison with
// "relay".
std::string selected_local_type(PeerConnection& pc) {
  auto stats = get_stats(pc);
  const auto report = nlohmann::json::parse(stats.json);
  std::string pair_id, local_id;
  // If the report has several transport entries, the last one decides.
  for (const auto& e : report)
    if (e.value("type", "") == "transport") pair_id = e.value("selectedCandidatePairId", "");
  for (const auto& e : report)
    if (e.value("type", "") == "candidate-pair" && e.value("id", "") == pair_id)
      local_id = e.value("localCandidateId", "");
  for (const auto& e : report)
    if (e.value("id", "") == local_id) return e.value("candidateType", "");
  return "";
}

TEST(Relay, RelayOnlyConnectionGoesThroughTheTurnServer) {
  const auto addresses = test_addresses();
  if (!addresses) GTEST_SKIP() << "needs the test network namespace (run through scripts/netns-run)";
  Coturn coturn;
  if (!coturn.start(addresses->server)) GTEST_SKIP() << "coturn could not be started";

  RtcConfiguration config;
  config.ice_servers = {{{"turn:" + addresses->server + ":3478?transport=udp"}, kUser, kPassword}};
  // Host and reflexive candidates are ruled out, so a failed allocation on the server cannot be
  // hidden by a direct path.
  config.ice_transport_type = IceTransportsType::Relay;
  LoopbackPair pair(config, {addresses->peer_a}, {addresses->peer_b});
  ASSERT_TRUE(pair.a->add_transceiver(MediaType::Audio, {}).ok());
  DataChannelInit dc;
  // Both ends declare channel 0 themselves, so no in-band open message has to pair them up.
  dc.negotiated = true;
  dc.id = 0;
  auto a_channel = *pair.a->create_data_channel("ctl", dc);
  auto b_channel = *pair.b->create_data_channel("ctl", dc);
  ASSERT_TRUE(pair.negotiate());
  ASSERT_TRUE(pair.wait_connected(30s));
  EXPECT_EQ(selected_local_type(*pair.a), "relay");
  EXPECT_EQ(selected_local_type(*pair.b), "relay");
}

}  // namespace
}  // namespace rtc_bridge::test
