// Parsing of the signaling server address and building of the dial URL.
//
// The parser follows the URL standard for the two schemes it accepts, but is
// stricter where the standard repairs input: it refuses backslashes, control
// characters and white space inside the address, percent signs and non-ASCII
// characters in host names, and schemes not followed by "//".
#include "server_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qev/core/settings.hpp"
#include "tavro/support/text.hpp"

namespace qev::signal {

// The parser stores a port only when it differs from the scheme's default, so an absent port means
// 443 for wss and 80 for ws.
std::uint16_t ServerUrl::effective_port() const { return port ? *port : (secure() ? 443 : 80); }

std::string ServerUrl::serialize() const {
  std::string out = scheme + "://";
  out += host_kind == HostKind::Ipv6 ? fmt::format("[{}]", host) : host;
  if (port) out += fmt::format(":{}", *port);
  return out + path;
}

namespace impl {

namespace {

using tavro::support::err;

SignalingError bad() { return SignalingError::of(SignalingErrorKind::BadServerAddress); }

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

bool forbidden_in_host(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  constexpr std::string_view forbidden = "#%/:<>?@[\\]^|";
  return forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// One part of an IPv4 address in the URL standard's forms: decimal, 0x hex, 0 octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is not a number, so "1..2" fails as an IPv4 address.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // Only a bare "0x" gets here, and it counts as zero.
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    // Digits must fit the radix: "010" gives 8, while "08" is octal by its leading zero and fails
    // at the 8.
    if (radix == 16 && is_hex(c))
      d = is_digit(c) ? c - '0' : lower(c) - 'a' + 10;
    else if (radix != 16 && is_digit(c) && c - '0' < radix)
      d = c - '0';
    else
      return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // Checking after every digit keeps v below 2^32 before the next multiplication, so the 64-bit
    // value cannot wrap however long the text is.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// Returns at least one part, even for empty text, so callers may use back() without a check. The
// parts are views into s and must not outlive its characters.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A host whose last label is a number is an IPv4 address, or no host at all.
bool ends_in_number(std::string_view host) {
  auto labels = split(host, '.');
  // One trailing dot is ignored, so "1.2.3.4." is still treated as an address.
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  // Digits alone are enough, even if they are no valid number. "a.08" thus goes to parse_ipv4 and
  // is refused there instead of passing as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

// Accepts one to four parts, where the last one fills all the bytes the others leave. For "127.1"
// the last part may use 24 bits, and 127 << 24 plus 1 gives 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  // With a single part last_bits is 32, and ipv4_number has already enforced that limit. With four
  // parts it is 8, so the last must stay below 256.
  if (last_bits < 32 && numbers.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string ipv4_text(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
}

// The percent sign is not in this set, so escapes already present in a configured path stay as
// they are instead of being encoded twice.
bool in_path_set(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  constexpr std::string_view set = "\"#<>?`{}";
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

constexpr char kHex[] = "0123456789ABCDEF";

void percent_encode(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Escaped dots count as dots, so "%2e%2e" cannot pass through as an ordinary segment.
bool is_single_dot(std::string_view s) { return s == "." || lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
  const std::string l = lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The URL standard's path parsing for special schemes: "." and ".." resolved,
// characters of the path percent-encode set encoded.
std::string normalize_path(std::string_view raw) {
  if (raw.empty()) return "/";
  std::vector<std::string> out;
  // A non-empty raw path starts with a slash; dropping it avoids an empty first segment.
  const auto segments = split(raw.substr(1), '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (is_double_dot(segments[i])) {
      // Going up from the top level does nothing, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "/a/b/.."
      // becomes "/a/".
      if (last) out.emplace_back();
    } else if (is_single_dot(segments[i])) {
      if (last) out.emplace_back();
    } else {
      std::string seg;
      for (char c : segments[i]) {
        const auto u = static_cast<unsigned char>(c);
        if (in_path_set(u))
          percent_encode(seg, u);
        else
          seg += c;
      }
      out.push_back(std::move(seg));
    }
  }
  std::string path;
  for (const auto& s : out) {
    path += '/';
    path += s;
  }
  return path.empty() ? "/" : path;
}

// Also encodes the slash and the percent sign, because s is plain text that must remain one
// segment: "a/b%" becomes "a%2Fb%25".
std::string encode_segment(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (in_path_set(u) || c == '/' || c == '%')
      percent_encode(out, u);
    else
      out += c;
  }
  return out;
}

bool host_is_this_machine(const ServerUrl& url) {
  switch (url.host_kind) {
    case ServerUrl::HostKind::Name:
      return url.host == "localhost";
    case ServerUrl::HostKind::Ipv4:
      return url.host.starts_with("127.");
    case ServerUrl::HostKind::Ipv6:
      return url.host == "::1";
  }
  return false;
}

}  // namespace

Result<ServerUrl, SignalingError> parse_server_address(std::string_view text) {
  const std::string_view t = tavro::support::trim_white_space(text);
  const std::size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return err(bad());
  ServerUrl url;
  url.scheme = lower(t.substr(0, colon));
  if (url.scheme != "ws" && url.scheme != "wss") return err(bad());
  std::string_view rest = t.substr(colon + 1);
  if (!rest.starts_with("//")) return err(bad());
  rest.remove_prefix(2);
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == ' ' || c == '\\') return err(bad());
  }
  if (tavro::support::contains_white_space(rest)) return err(bad());
  // No query and no fragment, not even empty ones.
  if (rest.find_first_of("?#") != std::string_view::npos) return err(bad());

  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view raw_path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return err(bad());

  std::string_view host;
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return err(bad());
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return err(bad());
      port = after.substr(1);
    }
    // inet_pton needs a terminated string, hence the copy. Text with a percent sign, as in a zone
    // suffix, is refused beforehand.
    in6_addr a6{};
    const std::string h(host);
    if (h.empty() || h.find('%') != std::string::npos || inet_pton(AF_INET6, h.c_str(), &a6) != 1)
      return err(bad());
    char buf[INET6_ADDRSTRLEN] = {};
    // Writing the address back from its bytes gives different spellings of one address the same
    // text, which host_is_this_machine depends on.
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    url.host = buf;
    url.host_kind = ServerUrl::HostKind::Ipv6;
  } else {
    // Splits at the last colon. An unbracketed IPv6 address or a second port leaves a colon in the
    // host, and forbidden_in_host refuses it.
    const std::size_t last_colon = authority.rfind(':');
    host = authority.substr(0, last_colon);
    if (last_colon != std::string_view::npos) port = authority.substr(last_colon + 1);
    if (host.empty()) return err(bad());
    for (char c : host)
      if (forbidden_in_host(static_cast<unsigned char>(c))) return err(bad());
    const std::string h = lower(host);
    if (ends_in_number(h)) {
      auto v4 = parse_ipv4(h);
      if (!v4) return err(bad());
      url.host = ipv4_text(*v4);
      url.host_kind = ServerUrl::HostKind::Ipv4;
    } else {
      url.host = h;
      url.host_kind = ServerUrl::HostKind::Name;
    }
  }
  // An empty port, as in "host:", counts as none. The range test inside the loop stops long digit
  // strings before v can overflow.
  if (!port.empty()) {
    std::uint32_t v = 0;
    for (char c : port) {
      if (!is_digit(c)) return err(bad());
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
      if (v > 65535) return err(bad());
    }
    const std::uint16_t p = static_cast<std::uint16_t>(v);
    // The default port is dropped, so an address with it and one without it give equal results.
    if (p != (url.scheme == "wss" ? 443 : 80)) url.port = p;
  }
  url.path = normalize_path(raw_path);

  // Plain WebSockets only to this machine: by the settings' own rule on the text
  // and by the parsed host.
  if (url.scheme == "ws" && (!core::signaling_url_is_acceptable(t) || !host_is_this_machine(url)))
    return err(bad());
  return url;
}

// Works byte by byte, so each byte of a multi-byte UTF-8 character gets its own escape. A space
// becomes a plus sign: "A b&c" gives "A+b%26c".
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      percent_encode(out, u);
  }
  return out;
}

std::string DialTarget::url() const {
  std::string out = secure ? "wss://" : "ws://";
  return out + host_header + target;
}

// Keeps two forms of the host: host has no brackets, for name resolution and TLS, while
// host_header has them for IPv6 and adds a port only if it is not the default.
DialTarget build_dial_target(const ServerUrl& base, std::string_view room,
                             const proto::Participant& participant) {
  DialTarget d;
  d.host = base.host;
  d.host_kind = base.host_kind;
  d.port = base.effective_port();
  d.secure = base.secure();
  d.host_header = base.host_kind == ServerUrl::HostKind::Ipv6 ? fmt::format("[{}]", base.host) : base.host;
  if (base.port) d.host_header += fmt::format(":{}", *base.port);

  std::string path = base.path;
  // Without this a base path of "/api/" would lead to "/api//room". The plain "/" becomes empty
  // and gives "/room".
  if (path.ends_with('/')) path.pop_back();
  for (std::string_view segment : {std::string_view("room"), room}) {
    // Dots are not escaped by encode_segment, so such a room would be read as a path step; it adds
    // no segment instead.
    if (segment == "." || segment == "..") continue;
    path += '/';
    path += encode_segment(segment);
  }
  d.target = fmt::format("{}?participantId={}&displayName={}", path, form_urlencode(participant.id),
                         form_urlencode(participant.displayName));
  return d;
}

}  // namespace impl
}  // namespace qev::signal
