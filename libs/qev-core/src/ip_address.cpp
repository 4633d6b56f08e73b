/*
 * Decides whether a text is an IP address, with or without a port. IPv4 is checked by hand, while
 * IPv6 is filtered and then left to inet_pton; is_ip_address adds brackets and ports on top of
 * both.
 */
#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "ascii.hpp"
#include "ip_text.hpp"
#include "qev/core/redact.hpp"

namespace qev::core {

namespace {

using impl::is_ascii_digit;

}  // namespace

namespace impl {

bool is_ipv4_text(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_ascii_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6_text(std::string_view s) {
  // The longest form, eight groups with an embedded IPv4 tail, has 45 characters.
  if (s.size() < 2 || s.size() > 45 || s.find(':') == std::string_view::npos) return std::nullopt;
  for (char c : s)
    if (!(is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return std::nullopt;
  // One byte longer than the longest accepted text and zeroed, so the copy is always terminated,
  // as inet_pton requires.
  std::array<char, 46> buf{};
  std::memcpy(buf.data(), s.data(), s.size());
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buf.data(), out.data()) != 1) return std::nullopt;
  return out;
}

}  // namespace impl

namespace {

bool is_ipv4(std::string_view s) { return impl::is_ipv4_text(s); }
bool is_ipv6(std::string_view s) { return impl::is_ipv6_text(s); }

// Five digits at most keep value below 100000. Leading zeros and port 0 are accepted.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value <= 65535;
}

}  // namespace

bool is_ip_address(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    const auto inner = s.substr(1, close - 1);
    const auto after = s.substr(close + 1);
    if (after.empty()) return is_ipv6(inner) || is_ipv4(inner);
    return after.front() == ':' && is_port(after.substr(1)) && is_ipv6(inner);
  }
  if (is_ipv4(s) || is_ipv6(s)) return true;
  // Only IPv4 may carry a port without brackets, since "::1:80" is itself a complete IPv6 address.
  const auto colon = s.rfind(':');
  return colon != std::string_view::npos && is_port(s.substr(colon + 1)) &&
         is_ipv4(s.substr(0, colon));
}

}  // namespace qev::core
