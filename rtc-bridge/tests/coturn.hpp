#pragma once
// coturn in the test network namespace (scripts/netns-run), for the tests that
// connect through a TURN server; nothing here reaches beyond that namespace.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "daemon.hpp"

namespace rtc_bridge::test {

// The namespace's fixed test addresses; where the namespace could get no dummy
// interface, its own isolated loopback serves.
struct Addresses {
  std::string server, peer_a, peer_b;
};
// A password with the characters that need escaping in the stack's TURN URI form.
inline constexpr const char* kUser = "qev";
inline constexpr const char* kPassword = "p@ss:w/rd";

inline bool only_loopback_interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool only_lo = true;
  for (auto* i = list; i; i = i->ifa_next)
    if (std::strcmp(i->ifa_name, "lo") != 0) only_lo = false;
  freeifaddrs(list);
  return only_lo;
}

inline bool is_local_address(const char* text) {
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
inline std::optional<Addresses> test_addresses() {
  if (is_local_address("10.77.0.1") && is_local_address("10.77.0.2"))
    return Addresses{"10.77.0.1", "10.77.0.1", "10.77.0.2"};
  if (only_loopback_interfaces()) return Addresses{"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  return std::nullopt;
}

inline bool stun_answers(const char* host, int port) {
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

}  // namespace rtc_bridge::test
