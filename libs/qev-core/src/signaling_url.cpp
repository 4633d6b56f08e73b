/*
 * Turns typed text into a signaling URL and decides whether it may be used. Text is normalized
 * first, as a URL without a scheme is refused. Encrypted wss URLs may name any host, plain ws URLs
 * only a loopback one.
 */
#include "ascii.hpp"
#include "ip_text.hpp"
#include "qev/core/ice_policy.hpp"
#include "qev/core/settings.hpp"
#include "tavro/support/text.hpp"

namespace qev::core {

namespace {

using impl::starts_with_ignoring_ascii_case;

constexpr std::size_t kMaxUrl = 2048;

std::string_view authority_of(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Any "@" fails, so plain ws URLs can't carry user information at all and need no separate
// password test.
bool is_local_host(std::string_view rest) {
  const auto authority = authority_of(rest);
  if (authority.find('@') != std::string_view::npos) return false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const auto bytes = impl::parse_ipv6_text(authority.substr(1, close - 1));
    if (!bytes) return false;
    for (std::size_t i = 0; i < 15; ++i)
      if ((*bytes)[i] != 0) return false;
    return (*bytes)[15] == 1;
  }
  const auto host = authority.substr(0, authority.rfind(':'));
  // Length and prefix together make this an exact match; "localhost.example.org" fails.
  if (host.size() == 9 && starts_with_ignoring_ascii_case(host, "localhost")) return true;
  // The address test keeps out names such as "127.example.org".
  return impl::is_ipv4_text(host) && host.starts_with("127.");
}

// User information that carries a password ("user:secret@") would be stored in clear.
bool has_password_in_user_info(std::string_view rest) {
  const auto authority = authority_of(rest.starts_with("//") ? rest.substr(2) : rest);
  const auto at = authority.rfind('@');
  return at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos;
}

}  // namespace

std::string normalize_signaling_url(std::string_view text) {
  const auto trimmed = tavro::support::trim_white_space(text);
  if (trimmed.empty()) return std::string(kDefaultSignalingUrl);
  if (starts_with_ignoring_ascii_case(trimmed, "ws://") || starts_with_ignoring_ascii_case(trimmed, "wss://"))
    return std::string(trimmed);
  std::string out = "wss://";
  out.append(trimmed);
  return out;
}

bool url_is_well_formed(std::string_view url, std::string_view rest) {
  return url.size() <= kMaxUrl && !tavro::support::contains_white_space(url) &&
         rest.find("://") == std::string_view::npos && parse_ice_authority(rest);
}

bool signaling_url_is_acceptable(std::string_view url) {
  if (starts_with_ignoring_ascii_case(url, "wss://")) {
    const auto rest = url.substr(6);
    return url_is_well_formed(url, rest) && !has_password_in_user_info(rest);
  }
  if (starts_with_ignoring_ascii_case(url, "ws://")) {
    const auto rest = url.substr(5);
    return url_is_well_formed(url, rest) && is_local_host(rest);
  }
  return false;
}

}  // namespace qev::core
