// The session's entry points into its feature modules.
#include "session.hpp"

namespace qev::engine::impl {

void EngineSession::modules_peer_notice(const PeerNotice&) {}

void EngineSession::modules_ctl(const std::string&, const proto::CtlMessage&) {}

void EngineSession::modules_channel_data(const std::string&, ChannelKind, std::vector<std::uint8_t>) {}

void EngineSession::modules_tick() {}

std::optional<SessionTime> EngineSession::modules_next_deadline() const { return std::nullopt; }

}  // namespace qev::engine::impl
