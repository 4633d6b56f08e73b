// The peer-facing handlers that wait for the peer links' reports: descriptions,
// candidates, door exchanges and reactions are dropped until their handlers exist.
#include "session.hpp"

namespace qev::engine::impl {

void EngineSession::on_peer_envelope(const proto::Envelope& envelope) {
  if (on_exchange_envelope(envelope)) return;
}

void EngineSession::handle_peer_command(EngineCommand& command) {
  if (handle_exchange_command(command)) return;
}

void EngineSession::on_tick() { reconcile_roster(roster_.expire(now())); }

}  // namespace qev::engine::impl
