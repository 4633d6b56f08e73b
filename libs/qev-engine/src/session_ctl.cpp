// Control messages of a peer: the session's own kinds (hello, contact key
// binding and card, resync, renegotiation, speaking), the entry checks of the
// consent and Ovidra kinds, and the module kinds passed on.
#include "qev/core/invite.hpp"
#include "qev/crypto/statements.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"

namespace qev::engine::impl {

namespace {

// The remote-input channel needs both hellos to offer control and the held-state sync.
bool wants_control_channel(const proto::Hello& own, const proto::Caps& peer) {
  return own.v == 1 && own.caps.control && peer.control && own.caps.controlHeldSyncV1 && peer.controlHeldSyncV1;
}

}  // namespace

void EngineSession::on_ctl(const std::string& sender, proto::CtlMessage message, std::uint32_t epoch) {
  auto live = [&]() -> PeerEntry* {
    auto it = peers_.find(sender);
    return it == peers_.end() || it->second.link_gone ? nullptr : &it->second;
  };
  const proto::Hello& own = context_->local_hello;
  const std::string& room = context_->room_id();
  auto& body = message.body;

  if (auto* hello = std::get_if<proto::Hello>(&body)) {
    if (hello->v != 1) {
      if (auto it = peers_.find(sender); it != peers_.end()) it->second.incompatible = true;
      close_peer_for_fault(sender, PeerFault::IncompatibleVersion);
      return;
    }
    // A challenge peer proves itself; its presence signature no longer counts.
    // A later hello of the same peer keeps what its proof showed.
    if (own.v == 1 && own.caps.ovidraProofV2 && hello->caps.ovidraProofV2 &&
        ovidra_.add_request(sender) && ovidra_peers_.set_verified(sender, std::nullopt))
      dirty_ = true;
    if (auto it = peers_.find(sender); it != peers_.end()) {
      it->second.hello = hello->caps;
      if (wants_control_channel(own, hello->caps) && it->second.link)
        it->second.link->post(peer_cmd::OpenControlChannel{epoch});
    }
    if (!hello->caps.recordingConsentV2) recording_peer_left(sender);
    // The modules hear of the hello before the session asks anything of the peer.
    modules_peer_notice(PeerNotice{sender, notice::Hello{hello->caps}});
    check_ovidra_proof(sender);
    recording_peer_ready(sender);
    take_round_outputs();
    dirty_ = true;
    return;
  }
  if (auto* bind = std::get_if<proto::IdentityBind>(&body)) {
    if (!live()) return;
    auto key = core::PublicKeyHandle::parse(bind->binding.pubkey);
    if (!key.ok() ||
        !crypto::verify_contact_binding(*key, room, sender, identity_.participant_id, bind->binding.sig).ok()) {
      close_peer_for_fault(sender, PeerFault::SdpSignatureInvalid);
      return;
    }
    bind_peer_key(sender, key->str());
    return;
  }
  if (auto* card = std::get_if<proto::ContactCard>(&body)) {
    if (!live()) return;
    auto key = core::PublicKeyHandle::parse(card->pubkey);
    auto code = core::InviteCode::parse(card->code);
    if (!key.ok() || !code.ok() ||
        !crypto::verify_contact_card(*key, room, sender, identity_.participant_id, card->code, card->sig).ok()) {
      close_peer_for_fault(sender, PeerFault::SdpSignatureInvalid);
      return;
    }
    if (!bind_peer_key(sender, key->str())) return;
    if (PeerEntry* p = live(); p && !p->contact_card) {
      p->contact_card = ContactCardRecord{key->str(), card->code};
      dirty_ = true;
    }
    return;
  }
  if (auto* m = std::get_if<proto::RecordingRequest>(&body)) {
    recording_.on_request(now(), sender, m->round, consent_peers_);
  } else if (auto* m = std::get_if<proto::RecordingConsent>(&body)) {
    recording_.on_consent(now(), sender, *m, consent_peers_);
  } else if (auto* m = std::get_if<proto::RecordingState>(&body)) {
    recording_.on_state(now(), sender, *m, consent_peers_);
  } else if (auto* m = std::get_if<proto::OvidraChallenge>(&body)) {
    ovidra_.on_challenge(sender, *m, ovidra_peers_);
  } else if (auto* m = std::get_if<proto::OvidraRefresh>(&body)) {
    ovidra_.on_refresh(sender, *m, ovidra_peers_);
  } else if (auto* m = std::get_if<proto::OvidraProof>(&body)) {
    ovidra_.on_proof(sender, *m, ovidra_peers_);
  } else if (std::holds_alternative<proto::Resync>(body)) {
    if (auto it = peers_.find(sender); it != peers_.end() && it->second.link) {
      const bool on = local_status_.speaking && !local_status_.muted && !local_status_.customizing;
      it->second.link->post(peer_cmd::SendControlMessage{proto::CtlMessage{proto::Speaking{on}}});
    }
    // Also without an entry: the modules decide what a resync means to them.
    modules_peer_notice(PeerNotice{sender, notice::Resync{}});
  } else if (std::holds_alternative<proto::Reneg>(body)) {
    if (auto it = peers_.find(sender); it != peers_.end() && it->second.link)
      it->second.link->post(peer_cmd::Renegotiate{});
  } else if (auto* m = std::get_if<proto::Speaking>(&body)) {
    const SessionTime t = now();
    const bool had = local_status_.per_peer.contains(sender);
    if (m->on) local_status_.per_peer.try_emplace(sender, t);
    else local_status_.per_peer.erase(sender);
    if (had != m->on) dirty_ = true;
  } else if (message.kind() >= proto::CtlKind::ShareStart) {
    // Share, annotation, chat, files and remote-control kinds: the modules' own.
    modules_ctl(sender, message);
  }
  // Nobody acts on a decision update.
  take_round_outputs();
}

}  // namespace qev::engine::impl
