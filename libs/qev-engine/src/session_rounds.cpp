// The consent round and the Ovidra exchange over the session's peers and
// roster; what they report becomes session events.
#include "session.hpp"

namespace qev::engine::impl {

// Returns copies of the ids, so a caller can go through them while the peer map changes.
std::vector<std::string> SessionConsentPeers::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, p] : s_.peers_) out.push_back(id);
  return out;
}

// Nothing means the peer is not in the map, while gone means it is there with a dead link. Without
// a hello, hello_known, hello_supports and ready are all false.
std::optional<ConsentPeer> SessionConsentPeers::peer(std::string_view id) const {
  auto it = s_.peers_.find(std::string(id));
  if (it == s_.peers_.end()) return std::nullopt;
  const PeerEntry& p = it->second;
  ConsentPeer c;
  c.hello_known = p.hello.has_value();
  c.hello_supports = p.hello && p.hello->recordingConsentV2;
  c.ready = p.ready() && c.hello_supports;
  c.door_ready = p.door_ready() && p.link_state == 1;
  c.gone = p.link_gone || p.link_state == 3;
  return c;
}

// A message to a peer without an entry or a link is dropped silently, so the round cannot take
// this call as proof of sending.
void SessionConsentPeers::post(std::string_view id, proto::CtlBody message) {
  auto it = s_.peers_.find(std::string(id));
  if (it == s_.peers_.end() || !it->second.link) return;
  it->second.link->post(peer_cmd::SendControlMessage{proto::CtlMessage{std::move(message)}});
}

// Has three answers: nothing while the peer is not verified, open and greeted, false for a hello
// without ovidraProofV2, true for one with it.
std::optional<bool> SessionOvidraPeers::linked_hello(std::string_view id) const {
  auto it = s_.peers_.find(std::string(id));
  if (it == s_.peers_.end()) return std::nullopt;
  const PeerEntry& p = it->second;
  if (!p.description_verified || !p.ctl_open || p.link_gone || !p.hello) return std::nullopt;
  return p.hello->ovidraProofV2;
}

// The pin is parsed again into the core key type, and one that does not parse counts as no pin.
std::optional<core::PublicKeyHandle> SessionOvidraPeers::pinned_key(std::string_view id) const {
  const crypto::PublicKeyHandle* pinned = s_.identity_.key_pins.find(id);
  if (!pinned) return std::nullopt;
  auto key = core::PublicKeyHandle::parse(pinned->view());
  if (!key.ok()) return std::nullopt;
  return std::move(*key);
}

std::optional<std::pair<std::string, std::string>> SessionOvidraPeers::advertised(std::string_view id) const {
  auto* e = s_.roster_.find(id);
  if (!e || !e->identity) return std::nullopt;
  return std::pair{e->identity->seed, e->identity->signature};
}

// Returns true just when the stored value changed. forget_ovidra uses this to avoid marking the
// state dirty for nothing.
bool SessionOvidraPeers::set_verified(std::string_view id, std::optional<std::string> identity) {
  auto* e = s_.roster_.find(id);
  if (!e || e->identity_note == identity) return false;
  e->identity_note = std::move(identity);
  return true;
}

void SessionOvidraPeers::post(std::string_view id, proto::CtlBody message) {
  auto it = s_.peers_.find(std::string(id));
  if (it == s_.peers_.end() || !it->second.link) return;
  it->second.link->post(peer_cmd::SendControlMessage{proto::CtlMessage{std::move(message)}});
}

void EngineSession::recording_peer_ready(const std::string& id) {
  recording_.peer_ready(now(), id, consent_peers_);
}

// Callers that already hold a time pass it in at, so one pass over the roster uses the same
// instant throughout. The peer is reported both as participant and as possible initiator.
void EngineSession::recording_peer_left(const std::string& id, std::optional<SessionTime> at) {
  recording_.participant_left(at ? *at : now(), id, consent_peers_);
  recording_.initiator_left(id, true, consent_peers_);
}

// Without a requester there is no round to abort, so the peer handlers can call this on any loss.
void EngineSession::abort_recording_consent(RecordingNoticeReason reason) {
  if (recording_.record().requester) recording_.abort(reason, consent_peers_);
}

void EngineSession::check_ovidra_proof(const std::string& id) { ovidra_.check(id, ovidra_peers_); }

void EngineSession::forget_ovidra(const std::string& id) {
  ovidra_.clear(id);
  if (ovidra_peers_.set_verified(id, std::nullopt)) dirty_ = true;
}

// The round and the exchange collect events and dirty marks instead of pushing them. Code that
// calls them must get here afterwards, or the results wait until a later call.
void EngineSession::take_round_outputs() {
  for (auto& e : recording_.take_events()) push_event(std::move(e));
  if (recording_.take_dirty()) dirty_ = true;
  if (ovidra_.take_dirty()) dirty_ = true;
}

}  // namespace qev::engine::impl
