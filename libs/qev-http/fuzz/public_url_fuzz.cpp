// A URL judged public stays public once libcurl has normalised it (when it
// can read its own output), and its
// host never names a non-public IPv4 address in any numeric form the system
// resolver accepts.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "qev/http/address.hpp"
#include "qev/http/public.hpp"
#include "url_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(reinterpret_cast<const char*>(data), size);
  if (!qev::http::is_public_url(url)) return 0;
  auto parts = qev::http::impl::split_url(url);
  if (!parts) std::abort();
  if (!parts->host_is_ipv6) {
    std::string host = parts->host;
    while (!host.empty() && host.back() == '.') host.pop_back();
    in_addr a{};
    if (host.find_first_of(" \t\n") == std::string::npos && inet_aton(host.c_str(), &a) != 0 &&
        !qev::http::is_public_ip(boost::asio::ip::address_v4(ntohl(a.s_addr))))
      std::abort();
  }
  // (libcurl writes a decoded control character back raw, and then refuses
  // its own output: such a host is no address either.)
  auto normalised = qev::http::impl::resolve_reference(url, url);
  if (normalised && qev::http::impl::split_url(*normalised) &&
      !qev::http::is_public_url(*normalised))
    std::abort();
  return 0;
}
