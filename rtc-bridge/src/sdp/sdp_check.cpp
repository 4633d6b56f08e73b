/*
 * Checks a session description, or a single ICE candidate line, and reports the first problem
 * together with its line. check_sdp cuts the text into lines, tests their characters and order,
 * then hands each value to the check for its key; check_attribute passes candidates on to
 * check_candidate, which also takes lone ones. Attributes are read with fields, which accepts
 * repeated spaces, while o=, m= and c= go through strict_fields, which does not. The helpers
 * return views into the caller's text; only an SdpProblem holds copies.
 */
#include "sdp/sdp_check.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "codecs/video_format.hpp"

namespace rtc_bridge::impl {
namespace {

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// loop runs while start <= size so that "a/" also yields its empty last part. The views live no
// longer than the text behind s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const auto end = s.find(sep, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Fields separated by single or repeated spaces.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto f : split(s, ' '))
    if (!f.empty()) out.push_back(f);
  return out;
}

// The whole text has to be the number: "12x", "+5" and a value too large for T are refused.
// Leading zeros pass, unlike in canonical_number.
template <class T>
bool parse_number(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc{} && ptr == end;
}

bool is_port(std::string_view s) {
  std::uint32_t port = 0;
  return parse_number(s, port) && port <= 65535;
}

// An IP address, or a host name such as an mDNS name.
bool is_address(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  // GLib needs a NUL-terminated string, which a view does not promise, hence the copy.
  const std::string text(s);
  if (g_hostname_is_ip_address(text.c_str())) return true;
  // IPv6 addresses get through by the test above only, since ':' is not among these characters.
  // Two dots in a row would mean an empty label.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_';
  }) && s.find("..") == std::string_view::npos;
}

std::optional<SdpProblem> problem(std::string_view line, std::string description) {
  return SdpProblem{std::string(line), std::move(description)};
}

}  // namespace

// Text without a NUL comes back whole; otherwise the NUL and all after it are cut off.
std::string_view up_to_nul(std::string_view text) {
  const auto nul = text.find('\0');
  return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Takes the line with or without "a=", since check_attribute passes on the whole line. Eight
// fields have a fixed place: foundation, component, transport, priority, address, port, "typ" and
// the type. Name and value pairs follow.
std::optional<SdpProblem> check_candidate(std::string_view line) {
  // Comes first because the later problems quote the whole line; here only its first 256
  // characters are quoted.
  if (line.size() > kMaxLineLength) return problem(line.substr(0, 256), "Line is too long.");
  for (char c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return problem(line, "Invalid character.");
  std::string_view body = line;
  if (body.substr(0, 2) == "a=") body.remove_prefix(2);
  constexpr std::string_view kPrefix = "candidate:";
  if (body.size() < kPrefix.size() || !iequals(body.substr(0, kPrefix.size()), kPrefix))
    return problem(line, "Expect line: candidate:<candidate-str>");
  body.remove_prefix(kPrefix.size());
  const auto f = fields(body);
  // From here on f[0] to f[7] exist, and the tests below rely on it.
  if (f.size() < 8) return problem(line, "Expect at least 8 fields.");
  if (f[0].size() > 32) return problem(line, "Invalid foundation.");
  std::uint32_t component = 0;
  if (!parse_number(f[1], component) || component == 0 || component > 256)
    return problem(line, "Invalid component id.");
  if (!iequals(f[2], "udp") && !iequals(f[2], "tcp") && !iequals(f[2], "ssltcp"))
    return problem(line, "Unsupported transport type.");
  std::uint32_t priority = 0;
  if (!parse_number(f[3], priority)) return problem(line, "Invalid priority.");
  if (!is_address(f[4])) return problem(line, "Invalid connection address.");
  if (!is_port(f[5])) return problem(line, "Invalid port.");
  if (f[6] != "typ") return problem(line, "Expect field typ.");
  const auto type = f[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay")
    return problem(line, "Unsupported candidate type.");
  std::size_t i = 8;
  // raddr has to bring rport with it: "raddr A rport 9" moves i from 8 to 12. A raddr that is the
  // last field does not enter here; it leaves an odd field over, which the pair test below
  // refuses.
  if (i + 1 < f.size() && f[i] == "raddr") {
    if (!is_address(f[i + 1])) return problem(line, "Invalid related address.");
    i += 2;
    if (i + 1 >= f.size() || f[i] != "rport" || !is_port(f[i + 1]))
      return problem(line, "Expect rport after raddr.");
    i += 2;
  }
  // Also guards the loop: with an even number left, f[i + 1] exists whenever f[i] does. Pairs with
  // names the loop does not test pass unread.
  if ((f.size() - i) % 2 != 0) return problem(line, "Extension attributes come in name/value pairs.");
  for (; i < f.size(); i += 2) {
    if (f[i] == "tcptype" && f[i + 1] != "active" && f[i + 1] != "passive" && f[i + 1] != "so")
      return problem(line, "Invalid TCP candidate type.");
    if (f[i] == "generation" || f[i] == "network-id" || f[i] == "network-cost") {
      std::uint32_t n = 0;
      if (!parse_number(f[i + 1], n)) return problem(line, "Invalid value: " + std::string(f[i]));
    }
  }
  return std::nullopt;
}

namespace {

std::optional<SdpProblem> check_attribute(std::string_view line, std::string_view value) {
  const auto colon = value.find(':');
  const auto name = value.substr(0, colon);
  // "a=rtcp-mux" has no colon, so name is the whole value and rest is empty. That is no error
  // here; the branches below refuse an empty rest where they need a value.
  const auto rest = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
  if (name.empty() || name.front() == ' ') return problem(line, "Invalid SDP line.");
  // "a=name:" is stored without its colon.
  if (colon != std::string_view::npos && rest.empty()) return problem(line, "Invalid value: " + std::string(name));
  if (name == "candidate") return check_candidate(line);
  if (name == "rtpmap") {
    const auto f = fields(rest);
    std::uint32_t pt = 0;
    if (f.size() < 2 || !parse_number(f[0], pt) || pt > 127) return problem(line, "Invalid payload type.");
    // "opus/48000/2" gives three parts: the name must not be empty and the clock must be a number,
    // while the third part is not looked at.
    const auto enc = split(f[1], '/');
    std::uint32_t clock = 0;
    if (enc.size() < 2 || enc[0].empty() || !parse_number(enc[1], clock))
      return problem(line, "Invalid rtpmap encoding.");
  } else if (name == "fmtp" || name == "rtcp-fb") {
    const auto f = fields(rest);
    std::uint32_t pt = 0;
    if (f.empty() || (f[0] != "*" && (!parse_number(f[0], pt) || pt > 127)))
      return problem(line, "Invalid payload type.");
  } else if (name == "mid" || name == "ice-ufrag" || name == "ice-pwd") {
    if (rest.empty() || rest.size() > kMaxTokenLength) return problem(line, "Invalid value: " + std::string(name));
  } else if (name == "fingerprint") {
    if (fields(rest).size() != 2) return problem(line, "Expects 2 fields.");
  } else if (name == "setup") {
    if (rest != "actpass" && rest != "active" && rest != "passive" && rest != "holdconn")
      return problem(line, "Invalid setup attribute.");
  } else if (name == "sctp-port" || name == "max-message-size") {
    std::uint32_t n = 0;
    if (!parse_number(rest, n)) return problem(line, "Invalid value: " + std::string(name));
  } else if (name == "group") {
    if (fields(rest).empty()) return problem(line, "Expects at least 1 field.");
  }
  // Attributes with other names end here too, accepted without a look at their value.
  return std::nullopt;
}

}  // namespace

namespace {

// Fields separated by exactly one space, none empty: the stack rewrites any
// other spacing, so it would store a different line.
bool strict_fields(std::string_view value, std::vector<std::string_view>& out) {
  // A leading, trailing or repeated space makes split return an empty part, and one is enough to
  // refuse the value. out is filled either way, so callers can test its size next.
  out = split(value, ' ');
  return std::none_of(out.begin(), out.end(), [](std::string_view f) { return f.empty(); });
}

// A decimal number as the stack writes it back: no sign, no leading zero.
bool canonical_number(std::string_view s, std::uint32_t max) {
  std::uint32_t n = 0;
  // A 32-bit number has at most 10 digits. "0" passes, "08" does not, and neither does a value
  // above max.
  return !s.empty() && s.size() <= 10 && (s.size() == 1 || s[0] != '0') && parse_number(s, n) && n <= max;
}

std::optional<SdpProblem> check_media_line(std::string_view line, std::string_view value) {
  std::vector<std::string_view> f;
  if (!strict_fields(value, f) || f.size() < 4) return problem(line, "Expects at least 4 fields.");
  const auto port = split(f[1], '/');
  // A port count of 1 is not written back, so only counts from 2 on are kept.
  if (port.size() > 2 || !canonical_number(port[0], 65535) ||
      (port.size() == 2 && (!canonical_number(port[1], 65535) || port[1] == "0" || port[1] == "1")))
    return problem(line, "Invalid port.");
  return std::nullopt;
}

std::optional<SdpProblem> check_connection(std::string_view line, std::string_view value) {
  std::vector<std::string_view> f;
  // No multicast TTL or address count: the stack reads them into numbers.
  if (!strict_fields(value, f) || f.size() != 3 || f[0] != "IN" || (f[1] != "IP4" && f[1] != "IP6") ||
      f[2].find('/') != std::string_view::npos)
    return problem(line, "Expects 3 fields.");
  return std::nullopt;
}

std::optional<SdpProblem> check_bandwidth(std::string_view line, std::string_view value) {
  const auto colon = value.find(':');
  // "AS:500" passes; ":500" lacks a type and "AS:0500" has a leading zero. The npos test has to
  // stand before colon + 1, which would wrap to 0.
  if (colon == 0 || colon == std::string_view::npos || value.substr(0, colon).find(' ') != std::string_view::npos ||
      !canonical_number(value.substr(colon + 1), 999'999'999))
    return problem(line, "Invalid bandwidth.");
  return std::nullopt;
}

}  // namespace

std::optional<SdpProblem> check_sdp(std::string_view sdp) {
  if (sdp.size() > kMaxSdpSize) return problem("", "The description is too large.");
  // Splitting at the line feed accepts both line ends, as the loop takes off a CR before it. Empty
  // lines are dropped at the end of the text only; one in the middle is too short and is refused
  // below.
  auto lines = split(sdp, '\n');
  while (!lines.empty() && (lines.back().empty() || lines.back() == "\r")) lines.pop_back();
  if (lines.empty()) return problem("", "Expect line: v=");
  bool seen_o = false, seen_s = false, seen_t = false, in_media = false;
  bool seen_session_c = false, seen_u = false, seen_i = false;
  std::size_t media_sections = 0;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    auto line = lines[n];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLineLength) return problem(line.substr(0, 256), "Line is too long.");
    // The stack ends a line at a bare CR and reads tabs as separators.
    for (char c : line) {
      if (c == '\r') return problem(line, "Invalid line end.");
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return problem(line, "Invalid character.");
    }
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
      return problem(line, "Invalid SDP line.");
    const char key = line[0];
    // Only free text and attributes may carry UTF-8; the other lines are ASCII tokens.
    if (key != 's' && key != 'i' && key != 'a' &&
        std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return problem(line, "Invalid character.");
    const auto value = line.substr(2);
    // The first line has to be v=0 and skips the switch, so a v= that reaches the switch is a
    // second one.
    if (n == 0) {
      if (key != 'v') return problem(line, "Expect line: v=");
      if (value != "0") return problem(line, "Invalid value: v");
      continue;
    }
    // The stack drops free-text lines without text.
    if (value.empty() && std::string_view("siuep").find(key) != std::string_view::npos)
      return problem(line, std::string("Invalid value: ") + key);
    // Lines the stack keeps once per description (or per media section) may appear once.
    auto once = [&](bool& seen) {
      // Tells whether the flag was set before, and sets it: false for the first line of a kind,
      // true from the second on.
      const bool again = seen;
      seen = true;
      return again;
    };
    switch (key) {
      case 'v': return problem(line, "Duplicate line: v=");
      case 'o': {
        std::vector<std::string_view> f;
        // in_media is tested too, because a session line after the first m= is refused even when
        // it is the only one of its kind; it gets the same message.
        if (in_media || once(seen_o)) return problem(line, "Duplicate line: o=");
        if (!strict_fields(value, f) || f.size() != 6) return problem(line, "Expects 6 fields.");
        break;
      }
      case 's':
        if (in_media || once(seen_s)) return problem(line, "Duplicate line: s=");
        break;
      case 'i':
        // The stack writes a media title without its line end, joining it to the next line.
        if (in_media) return problem(line, "Unsupported SDP line.");
        if (once(seen_i)) return problem(line, "Duplicate line: i=");
        break;
      case 'u':
        if (in_media || once(seen_u)) return problem(line, "Duplicate line: u=");
        break;
      case 'e':
      case 'p':
        if (in_media) return problem(line, "Invalid SDP line.");
        break;
      case 't':
        if (in_media || once(seen_t)) return problem(line, "Duplicate line: t=");
        // The stack does not read times and writes "0 0", the only value WebRTC uses.
        if (value != "0 0") return problem(line, "Invalid value: t");
        break;
      case 'm': {
        // o=, s= and t= may come in any order among themselves, but all three before the first m=.
        if (!seen_o) return problem(line, "Expect line: o=");
        if (!seen_s) return problem(line, "Expect line: s=");
        if (!seen_t) return problem(line, "Expect line: t=");
        if (auto p = check_media_line(line, value)) return p;
        // Work on a description grows with its sections; a remote may not ask for more.
        if (++media_sections > kMaxMediaSections) return problem(line, "Too many media sections.");
        in_media = true;
        break;
      }
      case 'c':
        // The flag covers session-level lines alone, since each media section may bring a c= of
        // its own.
        if (!in_media && once(seen_session_c)) return problem(line, "Duplicate line: c=");
        if (auto p = check_connection(line, value)) return p;
        break;
      case 'b':
        if (auto p = check_bandwidth(line, value)) return p;
        break;
      case 'a':
        if (auto p = check_attribute(line, value)) return p;
        break;
      default:
        // Repeat times, time zones, keys and unknown lines are dropped by the stack.
        return problem(line, "Unsupported SDP line.");
    }
  }
  // These three tests matter for a description without any m= line; with one, the m= case has
  // asked for the same lines already.
  if (!seen_o) return problem("", "Expect line: o=");
  if (!seen_s) return problem("", "Expect line: s=");
  // The stack writes a t= line of its own when there is none.
  if (!seen_t) return problem("", "Expect line: t=");
  return std::nullopt;
}

}  // namespace rtc_bridge::impl
