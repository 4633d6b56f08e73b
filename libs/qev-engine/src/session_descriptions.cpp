// Offers, answers and candidates of remote participants: the sender check,
// the signature, replay and pin checks, the hand-off to the sender's link, and
// the envelopes held while their sender is not yet a peer.
#include "qev/core/ice_policy.hpp"
#include "qev/core/ids.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"
#include "session_descriptions.hpp"

namespace qev::engine::impl {

namespace {

constexpr std::size_t kHeldEnvelopeLimit = 64;

void raise(SessionContext& context, std::size_t counter) { (*context.counters)[counter].fetch_add(1); }

std::string_view remote_type(std::string_view line) {
  const core::CandidateType type = core::candidate_type(line);
  return type == core::CandidateType::Other ? std::string_view("unknown") : core::text(type);
}

}  // namespace

std::optional<PeerFault> description_fault(crypto::SignatureError error) {
  using E = crypto::SignatureError;
  switch (error) {
    case E::Replayed: return std::nullopt;
    case E::Unsigned: return PeerFault::SdpUnsigned;
    case E::IdentityChanged: return PeerFault::IdentityChanged;
    case E::PinsFull: return PeerFault::IdentityPinsFull;
    case E::BadKey:
    case E::BadSignatureText:
    case E::BadSignature:
    case E::WrongSigner: return PeerFault::SdpSignatureInvalid;
  }
  return PeerFault::SdpSignatureInvalid;
}

void EngineSession::on_peer_envelope(const proto::Envelope& envelope) {
  using T = proto::EnvelopeType;
  switch (envelope.type) {
    case T::Offer:
    case T::Answer: on_remote_description(envelope, false); break;
    case T::Ice: on_remote_candidate(envelope, false); break;
    default: on_exchange_envelope(envelope); break;  // door offers, door challenges and reactions
  }
}

bool EngineSession::live_peer(const std::string& id) const {
  auto it = peers_.find(id);
  return it != peers_.end() && !it->second.link_gone;
}

// The sender of a description or candidate addressed to this participant, when
// it carries its payload and comes from a live peer; one from a peer without a
// link yet is held for the next presence.
std::optional<std::string> EngineSession::peer_envelope_sender(const proto::Envelope& envelope, bool has_payload,
                                                               bool from_hold) {
  auto sender = directed_sender(envelope, identity_.participant_id);
  if (!sender) {
    raise(*context_, 4);
    return std::nullopt;
  }
  if (!has_payload) return std::nullopt;
  if (!live_peer(*sender)) {
    raise(*context_, 4);
    if (!from_hold) hold_envelope(envelope);
    return std::nullopt;
  }
  return sender;
}

void EngineSession::on_remote_description(const proto::Envelope& envelope, bool from_hold) {
  const auto sender = peer_envelope_sender(envelope, envelope.sdp.has_value(), from_hold);
  if (!sender) return;

  const auto kind = envelope.type == proto::EnvelopeType::Answer ? crypto::DescriptionKind::Answer
                                                                 : crypto::DescriptionKind::Offer;
  crypto::SignedDescription signed_description{*sender, *envelope.sdp, std::nullopt, std::nullopt, kind};
  if (envelope.pubkey) signed_description.pubkey = *envelope.pubkey;
  if (envelope.sig) signed_description.sig = *envelope.sig;
  make_room_for_pin(*sender);
  auto verified = crypto::verify_signed_description(identity_.key_pins, identity_.replay_guard, *identity_.room_keys,
                                                    identity_.participant_id, signed_description);
  if (!verified) {
    const auto fault = description_fault(verified.error());
    if (!fault) {
      raise(*context_, 1);
      QEV_DEBUG(kTarget).text("peer", *sender).msg("a replayed description was dropped");
      return;
    }
    refuse_description(*sender, static_cast<std::uint8_t>(*fault));
    return;
  }

  set_verified_key(*sender, std::string(verified->pubkey.view()));
  if (auto it = peers_.find(*sender); it != peers_.end()) {
    PeerEntry& peer = it->second;
    peer.description_verified = true;
    if (peer.fault < static_cast<std::uint8_t>(PeerFault::IceFailed)) peer.fault = kNoFault;
    if (peer.link) {
      session::RemoteDescriptionRecord record{
          std::move(verified->from), std::string(verified->pubkey.view()), std::move(verified->sdp),
          kind == crypto::DescriptionKind::Answer ? proto::DescriptionKind::Answer : proto::DescriptionKind::Offer};
      peer.link->post(link_command(session::PeerCommand::RemoteDescription{std::move(record)}));
    }
  }
  recording_peer_ready(*sender);
  check_ovidra_proof(*sender);
  dirty_ = true;
}

void EngineSession::refuse_description(const std::string& sender, std::uint8_t fault) {
  raise(*context_, 2);
  auto it = peers_.find(sender);
  if (it != peers_.end() && it->second.link_state == 1 && it->second.description_verified) {
    // An established link keeps running; a stray or forged description cannot end it.
    raise(*context_, 3);
    QEV_DEBUG(kTarget).text("peer", sender).u64("fault", fault).msg("a refused description of an established peer was counted");
    return;
  }
  end_door_request(sender);
  end_door_challenge(sender);
  mark_refused(sender);
  if (it = peers_.find(sender); it != peers_.end()) {
    it->second.fault = fault;
    it->second.link_state = 3;
    it->second.description_verified = false;
  }
  push_event(ev::PeerFault{sender, fault});
  dirty_ = true;
}

// With the table full, the oldest pin of a participant who has left (neither
// listed nor kept as a peer) makes room, so a long session keeps admitting
// newcomers. A sender that already holds a pin needs no room.
void EngineSession::make_room_for_pin(const std::string& sender) {
  auto& pins = identity_.key_pins;
  if (pins.size() < crypto::IdentityPins::kMaxPins || pins.contains(sender)) return;
  for (const std::string& id : pins.order()) {
    if (roster_.find(id) || peers_.contains(id)) continue;
    const std::string released = id;
    pins.release(released);
    QEV_DEBUG(kTarget).text("peer", released).msg("the key pin of a departed participant was released");
    return;
  }
}

void EngineSession::set_verified_key(const std::string& id, const std::string& key) {
  session::RosterEntry* entry = roster_.find(id);
  if (!entry || entry->note == key) return;
  entry->note = key;
  entry->identity_note.reset();  // the Ovidra identity was verified with another key
  dirty_ = true;
}

void EngineSession::mark_refused(const std::string& id) {
  session::RosterEntry* entry = roster_.find(id);
  if (!entry || (!entry->note && !entry->identity_note)) return;
  entry->note.reset();
  entry->identity_note.reset();
  dirty_ = true;
}

void EngineSession::on_remote_candidate(const proto::Envelope& envelope, bool from_hold) {
  const auto sender = peer_envelope_sender(envelope, envelope.candidate.has_value(), from_hold);
  if (!sender) return;
  const proto::IceCandidate& candidate = *envelope.candidate;
  QEV_INFO(kTarget)
      .text("area", "ice")
      .text("event", "candidate_remote")
      .text("state", "received")
      .text("remote_type", remote_type(candidate.sdp))
      .msg("remote ICE candidate received");
  if (!core::candidate_ufrag(candidate.sdp)) raise(*context_, 8);
  if (const auto& link = peers_.at(*sender).link)
    link->post(link_command(session::PeerCommand::RemoteCandidate{candidate}));
}

void EngineSession::hold_envelope(const proto::Envelope& envelope) {
  if (held_envelopes_.size() >= kHeldEnvelopeLimit) held_envelopes_.pop_front();
  held_envelopes_.emplace_back(envelope, now());
}

// After a presence: what a peer may now receive is handled once (never held
// again); the rest stays in its order.
void EngineSession::replay_held_envelopes() {
  auto held = std::move(held_envelopes_);
  held_envelopes_.clear();
  for (auto& [envelope, received] : held) {
    const bool ready = envelope.from && core::is_participant_id_form(*envelope.from) && live_peer(*envelope.from);
    if (!ready) {
      held_envelopes_.emplace_back(std::move(envelope), received);
      continue;
    }
    switch (envelope.type) {
      case proto::EnvelopeType::Offer:
      case proto::EnvelopeType::Answer: on_remote_description(envelope, true); break;
      case proto::EnvelopeType::Ice: on_remote_candidate(envelope, true); break;
      default: break;
    }
  }
}

void EngineSession::drop_expired_envelopes(SessionTime now) {
  const auto ttl = static_cast<session::Nanos>(timing_.held_envelope_ttl.count());
  std::erase_if(held_envelopes_,
                [&](const auto& held) { return session::elapsed_since(held.second, now) >= ttl; });
}

}  // namespace qev::engine::impl
