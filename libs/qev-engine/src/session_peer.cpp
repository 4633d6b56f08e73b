// The commands of the peer-facing half: the exchanges with other participants
// first, then the feature modules.
#include "session.hpp"

namespace qev::engine::impl {

void EngineSession::handle_peer_command(EngineCommand& command) {
  if (handle_exchange_command(command)) return;
  if (modules_command(command)) return;
}

}  // namespace qev::engine::impl
