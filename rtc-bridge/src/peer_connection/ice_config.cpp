/*
 * Reads the ICE server URLs of a configuration and rewrites them as the URIs of GstIceConfig.
 * to_gst_ice_config passes each URL through parse_ice_url, which accepts or refuses it as a whole,
 * then rebuilds it with an explicit port and, for TURN, the server's encoded credentials. A
 * refused URL does not stop the others.
 */
#include "peer_connection/ice_config.hpp"

#include <fmt/format.h>

#include <cctype>

namespace rtc_bridge::impl {
namespace {

struct ParsedUrl {
  std::string scheme;  // stun, stuns, turn, turns
  std::string host;    // with brackets for IPv6
  // Between 1 and 65535 in a result of parse_ice_url.
  int port = 0;
  std::string transport;
};

// stun:host[:port], turn:host[:port][?transport=udp|tcp]; also with "//".
std::optional<ParsedUrl> parse_ice_url(std::string_view url) {
  ParsedUrl out;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  out.scheme = std::string(url.substr(0, colon));
  // Schemes match in any case, so "TURN:" works. The cast matters because tolower is undefined for
  // negative char values.
  for (auto& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.scheme != "stun" && out.scheme != "stuns" && out.scheme != "turn" && out.scheme != "turns")
    return std::nullopt;
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const auto query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    constexpr std::string_view key = "transport=";
    // The query must be exactly one transport parameter in lower case; anything else refuses the
    // URL.
    if (query.substr(0, key.size()) != key) return std::nullopt;
    out.transport = std::string(query.substr(key.size()));
    if (out.transport != "udp" && out.transport != "tcp") return std::nullopt;
  }
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // credentials go apart
  std::string_view host = rest;
  std::string_view port;
  // An IPv6 address contains colons itself, so the port is looked for only after the bracket:
  // "[::1]:3479" gives host "[::1]" and port 3479.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  const bool secure = out.scheme == "stuns" || out.scheme == "turns";
  out.port = secure ? 5349 : 3478;
  // "host:" with nothing after the colon counts as having no port and keeps the default.
  if (!port.empty()) {
    int p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
      // Checked after each digit, so a long run of digits is refused before p can overflow.
      if (p > 65535) return std::nullopt;
    }
    if (p == 0) return std::nullopt;
    out.port = p;
  }
  return out;
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "a:b" gives
// "a%3Ab" and "é" gives "%C3%A9".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

GstIceConfig to_gst_ice_config(const RtcConfiguration& configuration) {
  GstIceConfig out;
  out.relay_only = configuration.ice_transport_type == IceTransportsType::Relay;
  for (const auto& server : configuration.ice_servers) {
    for (const auto& url : server.urls) {
      const auto parsed = parse_ice_url(url);
      if (!parsed) {
        // Only the text before the first colon is kept, since the rest may hold a user name or
        // password.
        out.refused.push_back(url.substr(0, url.find(':')));
        continue;
      }
      if (parsed->scheme == "stun" || parsed->scheme == "stuns") {
        // Later STUN servers are skipped without being listed as refused.
        if (!out.stun) out.stun = fmt::format("stun://{}:{}", parsed->host, parsed->port);
        continue;
      }
      // The credentials belong to the server entry, so each of its URLs gets the same ones.
      std::string uri = fmt::format("{}://{}:{}@{}:{}", parsed->scheme, percent_encode(server.username),
                                    percent_encode(server.password), parsed->host, parsed->port);
      if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
      out.turn.push_back(std::move(uri));
    }
  }
  return out;
}

}  // namespace rtc_bridge::impl
