// The peer-facing handlers that wait for their areas: door exchanges and
// reactions are dropped until their handlers exist.
#include "session.hpp"

namespace qev::engine::impl {

void EngineSession::handle_peer_command(EngineCommand& command) {
  if (modules_command(command)) return;
}

}  // namespace qev::engine::impl
