/*
 * Builds the ICE server configuration of a call from a list of STUN URLs and already parsed TURN
 * settings, or returns the first error that stops it. With a forced relay, an invalid or absent
 * TURN server is fatal. Otherwise a TURN error is only recorded in turn_problem and logged, and
 * the result carries STUN alone.
 */
#include "qev/session/ice_servers.hpp"

#include "qev/log/log.hpp"
#include "tavro/support/text.hpp"

namespace qev::session {
namespace {

TurnServer server_of(core::TurnUrl turn) {
  return TurnServer{std::move(turn.url), std::move(turn.username), std::move(turn.credential)};
}

}  // namespace

tavro::support::Result<CallIceServers, IceConfigError> ice_servers_from_settings(
    const std::vector<std::string>& stun_urls, TurnSettings turn, bool force_relay) {
  CallIceServers out;
  if (force_relay) {
    if (!turn.ok()) return tavro::support::err(IceConfigError::forced_relay_invalid(turn.error()));
    if (!turn.value())
      return tavro::support::err(
          IceConfigError::forced_relay_invalid(core::TurnConfigError::UrlMissing));
    out.config.turn = server_of(std::move(*std::move(turn).value()));
    out.config.relay_only = true;
  } else if (!turn.ok()) {
    out.turn_problem = turn.error();
  } else if (turn.value()) {
    // Read before the next line moves the value out of turn.
    out.config.relay_only = turn.value()->force_relay;
    out.config.turn = server_of(std::move(*std::move(turn).value()));
  }

  // Checked even under a forced relay, as are the URLs below.
  if (stun_urls.size() > kMaxStunServers)
    return tavro::support::err(IceConfigError::too_many_stun_servers());
  for (std::size_t i = 0; i < stun_urls.size(); ++i) {
    const std::string_view trimmed = tavro::support::trim_white_space(stun_urls[i]);
    // The error carries the zero-based position in the caller's list, and no partial configuration
    // is returned.
    if (!validate_stun_url(trimmed)) return tavro::support::err(IceConfigError::bad_stun_url(i));
    // A valid entry's scheme is stun or stuns in any case: five letters are stuns.
    if (trimmed.find(':') == 5) return tavro::support::err(IceConfigError::secure_stun_url(i));
    out.config.stun_urls.emplace_back(trimmed);
  }

  if (out.turn_problem) {
    QEV_WARN("qev_rtc::ice")
        .text("reason", core::text(*out.turn_problem))
        .msg("TURN settings are not usable, connecting with STUN only");
  }
  return out;
}

}  // namespace qev::session
