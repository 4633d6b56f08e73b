#pragma once
// Which ICE servers and candidates the program uses: the server-authority test
// of STUN, TURN and signaling URLs, the TURN settings as a whole, and fields
// read out of candidate lines and session descriptions.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tavro/support/result.hpp"

namespace qev::core {

enum class TurnConfigError : std::uint8_t {
  UrlMissing,
  UrlScheme,
  HostMissing,
  UsernameMissing,
  CredentialMissing,
};
// "TURN URL is missing." ... "TURN credential is missing."
std::string_view text(TurnConfigError e);

struct TurnUrl {
  std::string url;         // trimmed, case unchanged
  std::string username;    // trimmed, never empty
  std::string credential;  // trimmed, never empty; never logged
  bool force_relay = false;

  // Nothing when no TURN server is configured.
  static tavro::support::Result<std::optional<TurnUrl>, TurnConfigError> parse(
      std::optional<std::string_view> url, std::optional<std::string_view> username,
      std::optional<std::string_view> credential, bool force_relay);

  bool operator==(const TurnUrl&) const = default;
};

// The text after a URL's scheme and ":" holds a usable server authority
// (host, optional port up to 65535; a path or query may follow).
bool parse_ice_authority(std::string_view text);

enum class CandidateType : std::uint8_t { Host, Srflx, Prflx, Relay, Other };
std::string_view text(CandidateType type);

CandidateType candidate_type(std::string_view candidate_line);
// The token after the first "ufrag" token, unchanged.
std::optional<std::string_view> candidate_ufrag(std::string_view candidate_line);
// True when the candidate has no user fragment or the description announces it.
bool candidate_matches_description(std::string_view candidate_line, std::string_view description);

// Debug and log form: the URL without user information, the user name, and
// "<redacted:credential>" in place of the credential.
std::string debug_form(const TurnUrl& turn);
void PrintTo(const TurnUrl& turn, std::ostream* os);

}  // namespace qev::core

template <>
struct fmt::formatter<qev::core::TurnUrl> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qev::core::TurnUrl& value, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(qev::core::debug_form(value), ctx);
  }
};
