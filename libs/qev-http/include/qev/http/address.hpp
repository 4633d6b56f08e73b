#pragma once
// Which addresses count as public internet destinations.
#include <boost/asio/ip/address.hpp>

namespace qev::http {

// True for the IPv4 ranges that are not public: this network, private,
// shared, loopback, link-local, protocol assignments, documentation, 6to4
// relay, benchmarking, multicast, reserved and broadcast.
bool is_reserved_ipv4(const boost::asio::ip::address_v4& address);
bool is_public_ip(const boost::asio::ip::address& address);

}  // namespace qev::http
