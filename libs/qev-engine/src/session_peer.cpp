// The peer-facing half of the session as far as the loop needs it: the roster
// follows the presence lists. Peer links, descriptions, candidates, door
// exchanges, reactions and peer events are handled by the peer half of the
// session, which replaces the bodies here that only drop what they receive.
#include "qev/core/ids.hpp"
#include "qev/crypto/room.hpp"
#include "qev/engine/presence.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

// The name a presence participant announces, or nothing when it cannot be read.
std::optional<std::string> opened_name(const proto::Participant& p, const crypto::RoomKeys& keys, bool chat) {
  auto opened = crypto::open_display_name(p.displayName, keys.seal_key, p.id);
  if (!opened) return std::nullopt;
  if (chat) {
    auto payload = parse_presence_payload(*opened);
    if (!payload || payload->mode != PresenceMode::Chat) return std::nullopt;
    return core::normalize_display_name(payload->name);
  }
  return core::normalize_display_name(*opened);
}

}  // namespace

void EngineSession::on_presence(const std::vector<proto::Participant>& participants) {
  std::vector<proto::Participant> readable;
  readable.reserve(participants.size());
  for (const auto& p : participants) {
    if (!core::is_participant_id_form(p.id)) continue;
    if (p.id == identity_.participant_id) {
      readable.push_back(p);
      continue;
    }
    auto name = opened_name(p, *context_->identity_handles.room_keys, context_->contact_chat);
    if (!name) {
      (*context_->counters)[0].fetch_add(1);
      continue;
    }
    proto::Participant q = p;
    q.displayName = std::move(*name);
    readable.push_back(std::move(q));
  }
  auto result = roster_.reconcile(now(), readable);
  if (result.ignored) return;
  for (const auto& p : readable) {
    if (auto* e = roster_.find(p.id)) {
      const bool changed = e->display_name != p.displayName || e->muted != p.isMuted || e->camera != p.isCameraEnabled;
      e->display_name = p.displayName;
      e->muted = p.isMuted;
      e->camera = p.isCameraEnabled;
      dirty_ = dirty_ || changed;
    }
  }
  if (!result.changes.empty()) dirty_ = true;
}

void EngineSession::on_peer_envelope(const proto::Envelope&) {}

void EngineSession::on_peer_event(PeerEvent) {}

void EngineSession::handle_peer_command(EngineCommand&) {}

void EngineSession::on_tick() {
  if (!roster_.expire(now()).empty()) dirty_ = true;
}

}  // namespace qev::engine::impl
