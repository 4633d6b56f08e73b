/*
 * Decides whether an IP address is a public destination by matching it against fixed ranges. IPv4
 * is public unless a reserved range matches. IPv6 works the other way round: it must lie in the
 * global unicast block and miss the exceptions, except that forms carrying an IPv4 address in
 * their last 32 bits are judged by that address.
 */
#include "qev/http/address.hpp"

#include <array>
#include <cstdint>

namespace qev::http {

bool is_reserved_ipv4(const boost::asio::ip::address_v4& address) {
  const auto o = address.to_bytes();
  if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return true;
  if (o[0] == 100 && o[1] >= 64 && o[1] <= 127) return true;
  if (o[0] == 169 && o[1] == 254) return true;
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return true;
  if (o[0] == 192) {
    if (o[1] == 0 && o[2] == 0) return o[3] != 9 && o[3] != 10;
    if (o[1] == 0 && o[2] == 2) return true;
    if (o[1] == 88 && o[2] == 99) return true;
    if (o[1] == 168) return true;
  }
  if (o[0] == 198 && (o[1] == 18 || o[1] == 19)) return true;
  if (o[0] == 198 && o[1] == 51 && o[2] == 100) return true;
  if (o[0] == 203 && o[1] == 0 && o[2] == 113) return true;
  return false;
}

namespace {

boost::asio::ip::address_v4 last_32_bits(const std::array<std::uint16_t, 8>& g) {
  return boost::asio::ip::address_v4((std::uint32_t{g[6]} << 16) | g[7]);
}

bool is_public_v6(const boost::asio::ip::address_v6& address) {
  const auto b = address.to_bytes();
  std::array<std::uint16_t, 8> g{};
  for (std::size_t i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  const bool first_five_zero = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0;
  // IPv4-compatible and IPv4-mapped (with ::, ::1) are judged as IPv4.
  if (first_five_zero && (g[5] == 0 || g[5] == 0xffff)) return !is_reserved_ipv4(last_32_bits(g));
  // The NAT64 prefix 64:ff9b::/96 is outside 2000::/3, so it must be handled before the next test:
  // 64:ff9b::7f00:1 is judged as 127.0.0.1.
  if (g[0] == 0x64 && g[1] == 0xff9b && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0)
    return !is_reserved_ipv4(last_32_bits(g));
  // The mask keeps the top three bits, so only 2000 to 3fff pass; unique local, link-local and
  // multicast addresses end here.
  if ((g[0] & 0xe000) != 0x2000) return false;
  if (g[0] == 0x2002) return false;
  if (g[0] == 0x2001) {
    if (g[1] == 0x0db8) return false;
    // Second groups up to 01ff form the special block 2001::/23, which is refused except for the
    // assignments listed next.
    if (g[1] > 0x01ff) return true;
    if (g[1] == 3) return true;
    if (g[1] == 4) return g[2] == 0x0112;
    if (g[1] == 1) return g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0 && g[6] == 0 && g[7] >= 1 && g[7] <= 3;
    if (g[1] >= 0x20 && g[1] <= 0x3f) return true;
    return false;
  }
  if (g[0] == 0x3fff && g[1] < 0x1000) return false;
  return true;
}

}  // namespace

bool is_public_ip(const boost::asio::ip::address& address) {
  if (address.is_v4()) return !is_reserved_ipv4(address.to_v4());
  return is_public_v6(address.to_v6());
}

}  // namespace qev::http
