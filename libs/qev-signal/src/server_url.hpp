#pragma once
// The signaling server address: parsing and checking it, and the dial URL of
// one connection (room as a path segment, participant in the query).
#include <string>
#include <string_view>

#include "qev/signal/client.hpp"

namespace qev::signal::impl {

// Trims the text (Unicode white space) and accepts a wss:// URL with a host and
// no user information, query or fragment, or such a ws:// URL to this machine.
Result<ServerUrl, SignalingError> parse_server_address(std::string_view text);

// application/x-www-form-urlencoded form of one name or value.
std::string form_urlencode(std::string_view text);

// One dial: the request target (path and query) and the Host header value.
struct DialTarget {
  std::string host;    // for name resolution and TLS (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string host_header;
  std::string target;  // path and query
  bool secure = false;
  ServerUrl::HostKind host_kind = ServerUrl::HostKind::Name;

  std::string url() const;
};

DialTarget build_dial_target(const ServerUrl& base, std::string_view room,
                             const proto::Participant& participant);

}  // namespace qev::signal::impl
