#pragma once
// The ICE configuration of a call: its STUN servers, at most one TURN server
// and whether only relayed candidates may be used; the check of a STUN URL and
// the configuration errors with the texts shown to the user; the copy used by
// one connection attempt and the server list handed to the media stack.
// Pure functions; none of them logs (credentials and URLs never reach a log).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/core/ice_policy.hpp"

namespace qev::rtc {

struct TurnServer {
  std::string url;  // a turn: or turns: URL
  std::string username;
  std::string credential;  // never logged
  bool operator==(const TurnServer&) const = default;
};

struct IceConfig {
  std::vector<std::string> stun_urls;  // each passed validate_stun_url, user's order
  std::optional<TurnServer> turn;
  bool relay_only = false;
  bool operator==(const IceConfig&) const = default;

  // The copy for one connection: the direct stage of a normal call has STUN
  // only; the relay stage, or forced relaying, gets the whole configuration.
  static IceConfig for_stage(const IceConfig& config, bool relay_stage);
  // The STUN list turned to start at entry `attempt` (modulo its length): the
  // media stack uses only the first STUN server, so each new connection of a
  // link tries the next one.
  static IceConfig starting_at(IceConfig config, std::uint64_t attempt);
};

struct IceCredentials {
  std::string username;
  std::string credential;
  bool operator==(const IceCredentials&) const = default;
};

// One server entry for the media stack.
struct IceServerEntry {
  std::vector<std::string> urls;
  std::optional<IceCredentials> credentials;
  bool operator==(const IceServerEntry&) const = default;
};

// One entry with every STUN URL (no credentials), then one for the TURN server.
std::vector<IceServerEntry> ice_server_entries(const IceConfig& config);

inline constexpr std::size_t kMaxStunServers = 8;
inline constexpr std::size_t kMaxStunUrlBytes = 512;

enum class IceConfigErrorKind : std::uint8_t {
  ForcedRelayInvalid = 0,
  BadStunUrl = 1,
  TooManyStunServers = 2,
  // A stuns: server: the media stack speaks STUN over UDP only, so the entry
  // is refused rather than contacted without TLS.
  SecureStunUrl = 3,
};

struct IceConfigError {
  IceConfigErrorKind kind = IceConfigErrorKind::ForcedRelayInvalid;
  core::TurnConfigError cause = core::TurnConfigError::UrlMissing;  // ForcedRelayInvalid
  std::size_t position = 0;  // BadStunUrl and SecureStunUrl, counted from 0

  static IceConfigError forced_relay_invalid(core::TurnConfigError cause) {
    return {IceConfigErrorKind::ForcedRelayInvalid, cause, 0};
  }
  static IceConfigError bad_stun_url(std::size_t position) {
    return {IceConfigErrorKind::BadStunUrl, core::TurnConfigError::UrlMissing, position};
  }
  static IceConfigError secure_stun_url(std::size_t position) {
    return {IceConfigErrorKind::SecureStunUrl, core::TurnConfigError::UrlMissing, position};
  }
  static IceConfigError too_many_stun_servers() {
    return {IceConfigErrorKind::TooManyStunServers, core::TurnConfigError::UrlMissing, 0};
  }
  bool operator==(const IceConfigError&) const = default;
};

// The user text; names a position or a fixed cause, never a URL or credential.
std::string display(const IceConfigError& error);

// A usable STUN URL: scheme stun or stuns (any case), at most 512 bytes, no
// white space or control character anywhere, and a usable authority.
bool validate_stun_url(std::string_view url);

}  // namespace qev::rtc
