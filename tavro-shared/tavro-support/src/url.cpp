/*
 * Accepts an absolute URL with a lower-cased scheme and refuses relative text, spaces, control
 * characters and, for five known schemes, an empty or malformed host. The text after the scheme is
 * kept as given.
 */
#include "tavro/support/url.hpp"

#include <array>

namespace tavro::support {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<Url, std::string> parse_absolute_url(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !alpha(text[0])) return err(std::string("relative URL without a base"));
  Url url;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return err(std::string("relative URL without a base"));
    url.scheme += lower(c);
  }
  // The unsigned type matters: as signed chars, bytes of 0x80 and above would be negative and fail
  // the c <= 0x20 test.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return err(std::string("invalid URL character"));
  std::string_view rest = text.substr(colon + 1);
  static constexpr std::array<std::string_view, 5> kSpecial = {"http", "https", "ws", "wss", "ftp"};
  for (auto s : kSpecial) {
    if (url.scheme != s) continue;
    std::string_view r = rest;
    while (!r.empty() && (r.front() == '/' || r.front() == '\\')) r.remove_prefix(1);
    std::size_t end = r.find_first_of("/\\?#");
    std::string_view authority = r.substr(0, end);
    // The last '@' ends the user part, so "a@b@host" leaves "host".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // A bracketed IPv6 host holds colons of its own, so the port is cut from other hosts alone:
    // "host:80" leaves "host".
    if (!host.empty() && host.front() != '[')
      if (auto port = host.rfind(':'); port != std::string_view::npos) host = host.substr(0, port);
    if (host.empty()) return err(std::string("empty host"));
    if (host.find_first_of("<>^|%") != std::string_view::npos) return err(std::string("invalid domain character"));
  }
  url.text = url.scheme + ":" + std::string(rest);
  return url;
}

}  // namespace tavro::support
