#include "qev/core/ice_policy.hpp"

#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "ascii.hpp"
#include "ip_text.hpp"
#include "qev/core/redact.hpp"
#include "tavro/support/text.hpp"
#include "unicode_case.hpp"

namespace qev::core {

namespace {

using impl::equals_ignoring_ascii_case;

using tavro::support::err;

bool is_forbidden_host_char(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || tavro::support::is_white_space(cp)) return true;
  switch (cp) {
    case '"': case ':': case '<': case '>': case '[': case ']':
    case '\\': case '^': case '`': case '{': case '}': case '|':
      return true;
    default:
      return false;
  }
}

bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (std::size_t pos = 0; pos < host.size();) {
    const auto cp = tavro::support::next_code_point(host, pos);
    if (!cp || is_forbidden_host_char(*cp)) return false;
  }
  return true;
}

bool is_port_or_empty(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// Tokens separated by runs of White_Space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0, start = 0;
  bool in_token = false;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const auto cp = tavro::support::next_code_point(text, pos);
    const bool space = cp && tavro::support::is_white_space(*cp);
    if (space && in_token) {
      tokens.push_back(text.substr(start, here - start));
      in_token = false;
    } else if (!space && !in_token) {
      start = here;
      in_token = true;
    }
  }
  if (in_token) tokens.push_back(text.substr(start));
  return tokens;
}

// Line separators of a session description.
std::size_t line_separator_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b == '\n' || b == '\r' || b == 0x0B || b == 0x0C) return 1;
  if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
    return 3;
  return 0;
}

}  // namespace

std::string_view text(TurnConfigError e) {
  switch (e) {
    case TurnConfigError::UrlMissing: return "TURN URL is missing.";
    case TurnConfigError::UrlScheme: return "TURN URL must use turn: or turns:.";
    case TurnConfigError::HostMissing: return "TURN URL host is missing.";
    case TurnConfigError::UsernameMissing: return "TURN username is missing.";
    case TurnConfigError::CredentialMissing: return "TURN credential is missing.";
  }
  return "TURN settings are not usable.";
}

std::string_view text(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::Srflx: return "srflx";
    case CandidateType::Prflx: return "prflx";
    case CandidateType::Relay: return "relay";
    case CandidateType::Other: return "other";
  }
  return "other";
}

tavro::support::Result<std::optional<TurnUrl>, TurnConfigError> TurnUrl::parse(
    std::optional<std::string_view> url_in, std::optional<std::string_view> username_in,
    std::optional<std::string_view> credential_in, bool force_relay) {
  using tavro::support::trim_white_space;
  const auto url = trim_white_space(url_in.value_or(""));
  const auto username = trim_white_space(username_in.value_or(""));
  const auto credential = trim_white_space(credential_in.value_or(""));

  if (url.empty()) {
    if (force_relay || !username.empty() || !credential.empty())
      return err(TurnConfigError::UrlMissing);
    return std::optional<TurnUrl>{};
  }
  const auto colon = url.find(':');
  const std::string scheme = impl::to_lower_full(url.substr(0, colon));
  const bool turn_scheme = scheme == "turn" || scheme == "turns";
  if (colon == std::string_view::npos)
    return err(turn_scheme ? TurnConfigError::HostMissing : TurnConfigError::UrlScheme);
  if (!turn_scheme) return err(TurnConfigError::UrlScheme);
  if (!parse_ice_authority(url.substr(colon + 1))) return err(TurnConfigError::HostMissing);
  if (username.empty()) return err(TurnConfigError::UsernameMissing);
  if (credential.empty()) return err(TurnConfigError::CredentialMissing);
  return std::optional<TurnUrl>{
      TurnUrl{std::string(url), std::string(username), std::string(credential), force_relay}};
}

bool parse_ice_authority(std::string_view text) {
  if (text.starts_with("//")) text.remove_prefix(2);
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);

  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const auto after = authority.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !is_port_or_empty(after.substr(1))))
      return false;
    return impl::is_ipv6_text(authority.substr(1, close - 1));
  }
  std::string_view host = authority, port;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return is_plain_host(host) && is_port_or_empty(port);
}

CandidateType candidate_type(std::string_view line) {
  const auto tokens = split_white_space(line);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!equals_ignoring_ascii_case(tokens[i], "typ")) continue;
    if (i + 1 == tokens.size()) return CandidateType::Other;
    const std::string type = impl::to_lower_full(tokens[i + 1]);
    if (type == "host") return CandidateType::Host;
    if (type == "srflx") return CandidateType::Srflx;
    if (type == "prflx") return CandidateType::Prflx;
    if (type == "relay") return CandidateType::Relay;
    return CandidateType::Other;
  }
  return CandidateType::Other;
}

std::optional<std::string_view> candidate_ufrag(std::string_view line) {
  const auto tokens = split_white_space(line);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!equals_ignoring_ascii_case(tokens[i], "ufrag")) continue;
    if (i + 1 == tokens.size()) return std::nullopt;
    return tokens[i + 1];
  }
  return std::nullopt;
}

bool candidate_matches_description(std::string_view line, std::string_view description) {
  const auto ufrag = candidate_ufrag(line);
  if (!ufrag) return true;
  constexpr std::string_view kAttribute = "a=ice-ufrag:";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= description.size();) {
    const std::size_t sep = i < description.size() ? line_separator_length(description, i) : 1;
    if (sep == 0) {
      ++i;
      continue;
    }
    const auto row = description.substr(start, i - start);
    if (row.size() >= kAttribute.size() + 1 &&
        equals_ignoring_ascii_case(row.substr(0, kAttribute.size()), kAttribute) &&
        tavro::support::trim_white_space(row.substr(kAttribute.size())) == *ufrag)
      return true;
    i += sep;
    start = i;
  }
  return false;
}

std::string debug_form(const TurnUrl& turn) {
  return fmt::format("TurnUrl {{ url: {}, username: {}, credential: {}, force_relay: {} }}",
                     redact_url_user_info(turn.url), turn.username, RedactionKind::Credential,
                     turn.force_relay);
}

void PrintTo(const TurnUrl& turn, std::ostream* os) { *os << debug_form(turn); }

}  // namespace qev::core
