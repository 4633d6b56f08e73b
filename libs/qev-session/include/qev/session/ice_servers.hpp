#pragma once
// Turns the user's ICE settings into the one ICE configuration of a call:
// whether the configured TURN server is used, whether relaying is forced, and
// whether the settings are so broken that the call cannot start. A TURN server
// that is merely unusable does not stop the call: it then runs with STUN only.
#include <optional>
#include <string>
#include <vector>

#include "qev/core/ice_policy.hpp"
#include "qev/rtc/ice_config.hpp"
#include "tavro/support/result.hpp"

namespace qev::session {

// The ICE configuration belongs to the RTC interfaces; the session rules use it.
using rtc::IceConfig;
using rtc::IceConfigError;
using rtc::IceConfigErrorKind;
using rtc::kMaxStunServers;
using rtc::TurnServer;
using rtc::validate_stun_url;

// The result of the TURN settings check: no server, a server, or the cause.
using TurnSettings = tavro::support::Result<std::optional<core::TurnUrl>, core::TurnConfigError>;

struct CallIceServers {
  IceConfig config;
  // The TURN problem that made the call fall back to STUN only.
  std::optional<core::TurnConfigError> turn_problem;
  bool operator==(const CallIceServers&) const = default;
};

tavro::support::Result<CallIceServers, IceConfigError> ice_servers_from_settings(
    const std::vector<std::string>& stun_urls, TurnSettings turn, bool force_relay);

}  // namespace qev::session
