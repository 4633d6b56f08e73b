// The peer-facing handlers that wait for the peer links' reports: peer events
// are dropped until the link events exist.
#include "session.hpp"

namespace qev::engine::impl {

void EngineSession::on_peer_event(PeerEvent) {}

void EngineSession::handle_peer_command(EngineCommand&) {}

}  // namespace qev::engine::impl
