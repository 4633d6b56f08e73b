// Relay-only connection through a TURN server. Runs inside the test network
// namespace (scripts/netns-run) with coturn on 10.77.0.1; skipped elsewhere,
// so no packet ever leaves this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cstring>

#include "daemon.hpp"
#include "harness.hpp"

namespace rtc_bridge::test {
namespace {

// The namespace's fixed test addresses; where the namespace could get no dummy
// interface, its own isolated loopback serves.
struct Addresses {
  std::string server, peer_a, peer_b;
};
// A password with the characters that need escaping in the stack's TURN URI form.
constexpr const char* kUser = "qev";
constexpr const char* kPassword = "p@ss:w/rd";

bool only_loopback_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only_lo = true;
  for (auto* i = list; i; i = i->ifa_next)
    if (std::strcmp(i->ifa_name, "lo") != 0) only_lo = false;
  freeifaddrs(list);
  return only_lo;
}

bool is_local_address(const char* text) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::strcmp(buf, text) == 0) found = true;
  }
  freeifaddrs(list);
  return found;
}

// A STUN binding request answered means the server is up.
std::optional<Addresses> test_addresses() {
  if (is_local_address("10.77.0.1") && is_local_address("10.77.0.2"))
    return Addresses{"10.77.0.1", "10.77.0.1", "10.77.0.2"};
  if (only_loopback_interfaces()) return Addresses{"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  return std::nullopt;
}

bool stun_answers(const char* host, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &to.sin_addr);
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  unsigned char reply[512];
  const bool ok = recv(fd, reply, sizeof reply, 0) >= 20;
  close(fd);
  return ok;
}

class Coturn {
 public:
  bool start(const std::string& server) {
    const std::string user = std::string(kUser) + ":" + kPassword;
    return daemon_.spawn({"turnserver", "-n", "--listening-ip", server, "--relay-ip", server,
                          "--allow-loopback-peers", "--listening-port", "3478", "--lt-cred-mech", "--user", user,
                          "--realm", "qev-test", "--no-tls", "--no-dtls", "--no-cli", "--min-port", "50000",
                          "--max-port", "50100", "--log-file", "stdout"}) &&
           daemon_.wait_ready([&] { return stun_answers(server.c_str(), 3478); });
  }

 private:
  Daemon daemon_;
};

std::string selected_local_type(PeerConnection& pc) {
  auto stats = get_stats(pc);
  const auto report = nlohmann::json::parse(stats.json);
  std::string pair_id, local_id;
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
  config.ice_transport_type = IceTransportsType::Relay;
  LoopbackPair pair(config, {addresses->peer_a}, {addresses->peer_b});
  ASSERT_TRUE(pair.a->add_transceiver(MediaType::Audio, {}).ok());
  DataChannelInit dc;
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
