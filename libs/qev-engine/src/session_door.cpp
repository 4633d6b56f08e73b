// The door exchange inside a session: challenges addressed to it and the
// user's answers, the session's own door requests and the offers that answer
// them, and contact cards. Everything for one participant travels through the
// server signed per recipient; a contact card goes over the peer's control channel.
#include <algorithm>

#include "qev/core/ids.hpp"
#include "qev/crypto/statements.hpp"
#include "qev/engine/door.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"
#include "tavro/support/random.hpp"

namespace qev::engine::impl {

using tavro::support::as_bytes;

namespace {

// Both envelope handlers run this before they dereference envelope.from; a missing sender, or one
// that does not parse as a participant id, drops the envelope without an event.
bool valid_sender(const proto::Envelope& e) { return e.from && static_cast<bool>(core::ParticipantId::parse(*e.from)); }

// Sender and nonce must match in the same entry, so a nonce seen from somebody else does not
// count.
bool recent_door_challenges_contains(const std::deque<SeenChallenge>& seen, std::string_view sender,
                                     const std::array<std::uint8_t, 32>& nonce) {
  return std::any_of(seen.begin(), seen.end(),
                     [&](const SeenChallenge& s) { return s.sender == sender && s.nonce == nonce; });
}

// Takes the number of the next inbound challenge; none once the numbers ran out.
std::optional<std::uint64_t> take_number(std::optional<std::uint64_t>& next) {
  if (!next) return std::nullopt;
  const std::uint64_t n = *next;
  // UINT64_MAX is still handed out; after it the counter turns empty instead of wrapping to 0, so
  // no number is given twice. From 7 the call returns 7 and leaves 8.
  next = n == UINT64_MAX ? std::nullopt : std::optional<std::uint64_t>(n + 1);
  return n;
}

}  // namespace

// Gives the pinned key as a separate string, so a caller can keep it and compare it with the pin
// found later. None when the id holds no pin.
std::optional<std::string> EngineSession::peer_key(const std::string& id) const {
  const crypto::PublicKeyHandle* key = identity_.key_pins.find(id);
  if (!key) return std::nullopt;
  return key->str();
}

bool EngineSession::roster_lists(const std::string& id) { return roster_.find(id) != nullptr; }

// Returns true when the type belongs to the exchange, even if the handler then drops the envelope;
// false means that nothing was done with it.
bool EngineSession::on_exchange_envelope(const proto::Envelope& envelope) {
  switch (envelope.type) {
    case proto::EnvelopeType::DoorChallenge: on_door_challenge(envelope); return true;
    case proto::EnvelopeType::DoorOffer: on_door_offer(envelope); return true;
    case proto::EnvelopeType::Reaction: on_reaction(envelope); return true;
    default: return false;
  }
}

// A challenge takes one of two paths: a sender without a peer entry is checked without a pinned
// key and parked in door_challenges_pending_, while a peer is checked against its pinned key and
// holds the challenge in its own entry. Refusals are silent on both.
void EngineSession::on_door_challenge(const proto::Envelope& envelope) {
  if (!valid_sender(envelope)) return;
  const std::string sender = *envelope.from;
  const crypto::RoomKeys& room = *identity_.room_keys;
  DoorCheckContext c{now(), 0, room.room_id.view(), &room.bind_key, identity_.participant_id, sender};
  auto it = peers_.find(sender);
  if (it == peers_.end()) {
    // The number is spent before the check, so a refused challenge leaves a gap: if 4 is refused,
    // the next one is 5. The user's answer later names its challenge by this number.
    const auto number = take_number(next_door_seq_);
    if (!number) return;
    c.number = *number;
    auto challenge = check_door_challenge(envelope, c);
    if (!challenge || !remember_door_challenge(door_challenges_seen_, sender, challenge->attempt_nonce)) return;
    // The earlier challenge is ended only once the new one has passed the check and been
    // remembered, so a refused envelope leaves the earlier one standing.
    end_pending_door_challenge(sender);
    door_challenges_pending_.emplace(sender, std::move(*challenge));
    push_event(ev::DoorChallengeReceived{sender, *number});
    return;
  }
  if (!roster_lists(sender) || !it->second.door_ready()) return;
  // Taken before the check and passed into it; respond_door_challenge compares the count stored
  // with the challenge to the peer's count at that time, so a reset in between voids the
  // challenge.
  const std::uint64_t resets = it->second.unverifications;
  const auto key = peer_key(sender);
  if (!key) return;
  const auto number = take_number(next_door_seq_);
  if (!number) return;
  c.number = *number;
  auto challenge = check_peer_door_challenge(envelope, c, *key, resets);
  if (!challenge || !remember_door_challenge(door_challenges_seen_, sender, challenge->attempt_nonce)) return;
  end_door_challenge(sender);
  // Looked up again after the earlier challenge was ended: the entry must still exist, be ready
  // and have the same reset count before it takes the new challenge.
  it = peers_.find(sender);
  if (it == peers_.end() || !it->second.door_ready() || it->second.unverifications != resets) return;
  it->second.pending_door_challenge = std::move(*challenge);
  push_event(ev::DoorChallengeReceived{sender, *number});
}

void EngineSession::on_door_offer(const proto::Envelope& envelope) {
  if (!valid_sender(envelope)) return;
  const std::string sender = *envelope.from;
  // Being unlisted does not stop the offer here; the result goes into the context for
  // check_door_offer to weigh.
  const bool listed = roster_lists(sender);
  auto it = peers_.find(sender);
  if (it == peers_.end()) return;
  PeerEntry& entry = it->second;
  if (!entry.pending_door_request || !envelope.doorOffer) return;
  // An offer for another attempt leaves the request waiting for its own.
  const auto nonce = door_value(proto::decode_attempt_nonce(*envelope.doorOffer));
  if (!nonce || *nonce != entry.pending_door_request->attempt_nonce) return;
  // The request leaves the entry before the offer is checked, so one matching offer settles it,
  // whether it succeeds or fails. A second offer with the same nonce finds no request and is
  // ignored.
  PendingDoorRequest request = std::move(*entry.pending_door_request);
  entry.pending_door_request.reset();
  const std::uint64_t request_id = request.id;
  // This string must outlive the check, because the context holds only a view of it. It stays
  // empty when the peer is not ready or has no pin.
  std::optional<std::string> known;
  if (entry.door_ready()) known = peer_key(sender);
  DoorOfferContext c{now(), identity_.room_keys->room_id.view(), identity_.participant_id, sender, listed,
                     entry.unverifications, known ? std::optional<std::string_view>(*known) : std::nullopt};
  auto code = check_door_offer(std::move(request), envelope, c);
  if (code)
    push_event(ev::DoorOfferReceived{sender, code->str(), request_id});
  else
    push_event(ev::DoorOfferFailed{sender, request_id});
}

// Sends a signed challenge with a fresh key pair and nonce, then stores both in the peer's entry,
// where on_door_offer finds them. Each failure is reported as DoorOfferFailed with the caller's
// request id.
void EngineSession::request_door_offer(const std::string& peer, std::uint64_t request) {
  const SessionTime t = now();
  auto it = peers_.find(peer);
  if (it != peers_.end() && it->second.pending_door_request) {
    auto& pending = it->second.pending_door_request;
    // A repeated request before the deadline sends nothing; it only renames the pending one. If
    // request 5 is waiting and 6 arrives, the offer is reported under 6 and no event follows for
    // 5.
    if (!session::is_due(pending->deadline, t)) {
      pending->id = request;  // the challenge out there still stands
      return;
    }
    // Past its deadline, the old request is wiped and dropped, and a new challenge is made below.
    pending->wipe();
    pending.reset();
  }
  const auto fail = [&] { push_event(ev::DoorOfferFailed{peer, request}); };
  if (it == peers_.end() || !it->second.door_ready() || !roster_lists(peer)) return fail();
  // The reset count and the key are noted here and compared after sending, to tell whether the
  // challenge still belongs to the same verified peer.
  const std::uint64_t resets = it->second.unverifications;
  const auto key = peer_key(peer);
  if (!key) return fail();
  auto pair = crypto::DoorKeyPair::generate();
  if (!pair) return fail();
  auto key_pair = std::make_shared<crypto::DoorKeyPair>(std::move(*pair));
  std::array<std::uint8_t, 32> nonce{};
  tavro::support::random_fill(nonce);
  const crypto::IdentityKey& own = *identity_.identity_key;
  const crypto::RoomKeys& room = *identity_.room_keys;
  auto signed_challenge = crypto::sign_door_challenge(own, room.bind_key, room.room_id.view(),
                                                      identity_.participant_id, peer, nonce, key_pair->public_key());
  if (!signed_challenge) return fail();
  auto envelope = proto::Envelope::door_challenge(
      room.room_id.view(), identity_.participant_id, peer,
      proto::DoorChallengePayload::create(nonce, key_pair->public_key(), signed_challenge->bind_tag),
      own.public_key().view(), signed_challenge->signature.view());
  if (!envelope.validate(proto::EnvelopeDirection::Outbound)) return fail();
  auto client = context_->signaling_client();
  // The request is not stored until the send has succeeded, so a failed send leaves nothing
  // waiting for an offer.
  if (!client || !client->send(envelope)) return fail();
  // The peer may have been reset or re-keyed while the challenge went out.
  it = peers_.find(peer);
  const auto key_now = peer_key(peer);
  if (it == peers_.end() || !it->second.door_ready() || it->second.unverifications != resets || key_now != key)
    return fail();
  // A request that is in the slot by now is wiped before it is overwritten. The new deadline
  // counts from the time read at the start of the call, not from the end of the send.
  if (it->second.pending_door_request) it->second.pending_door_request->wipe();
  it->second.pending_door_request =
      PendingDoorRequest{request, nonce, std::move(key_pair), session::after(t, kDoorExchangeWait), *key, resets};
}

// Answers the challenge with the given number, looking first in the peer's entry and then among
// those parked for senders that were not peers. The answer is sealed to the challenge's recipient
// key and signed; the outcome is one event, answered or failed.
void EngineSession::respond_door_challenge(const std::string& peer, const std::string& answer,
                                           std::uint64_t challenge) {
  const SessionTime t = now();
  const auto fail = [&] { push_event(ev::DoorChallengeFailed{peer, challenge}); };
  auto it = peers_.find(peer);
  std::optional<PendingDoorChallenge> taken;
  bool answerable = false;
  if (it != peers_.end() && it->second.pending_door_challenge) {
    // A wrong number fails without touching the stored challenge, so an answer to 3 cannot use up
    // challenge 4.
    if (it->second.pending_door_challenge->number != challenge) return fail();
    // From here the challenge is consumed: if a later check, the sealing or the send fails, the
    // same number cannot be answered again.
    taken = std::move(it->second.pending_door_challenge);
    it->second.pending_door_challenge.reset();
    const auto key = peer_key(peer);
    // The peer must still be ready and listed, before the deadline, with the same reset count and
    // the same pinned key as when the challenge was accepted.
    answerable = key && it->second.door_ready() && roster_lists(peer) && !session::is_due(taken->deadline, t) &&
                 taken->reset_count == it->second.unverifications && taken->challenger == *key;
  } else if (auto p = door_challenges_pending_.find(peer); p != door_challenges_pending_.end()) {
    if (p->second.number != challenge) return fail();
    taken = std::move(p->second);
    door_challenges_pending_.erase(p);
    // With no pin to compare, the challenger's key is tied to the peer by deriving the participant
    // id from it. Room and addressee must be this session's own, and the nonce must still be among
    // the remembered ones.
    const auto challenger = core::PublicKeyHandle::parse(taken->challenger);
    answerable = !session::is_due(taken->deadline, t) && taken->room_id == context_->room_id() &&
                 taken->addressee == identity_.participant_id && challenger &&
                 core::ParticipantId::from_public_key_handle(*challenger).view() == peer &&
                 recent_door_challenges_contains(door_challenges_seen_, peer, taken->attempt_nonce);
  } else {
    return fail();
  }
  if (!answerable) return fail();
  auto sealed = crypto::seal_door_offer_payload(taken->recipient_key, taken->attempt_nonce, as_bytes(answer));
  if (!sealed) return fail();
  const crypto::IdentityKey& own = *identity_.identity_key;
  const std::string_view room = identity_.room_keys->room_id.view();
  auto sig = crypto::sign_door_offer(own, room, identity_.participant_id, peer, taken->attempt_nonce, sealed->enc,
                                     sealed->ciphertext);
  if (!sig) return fail();
  auto payload = proto::DoorOfferPayload::create(taken->attempt_nonce, sealed->enc, sealed->ciphertext);
  if (!payload) return fail();
  auto envelope = proto::Envelope::door_offer(room, identity_.participant_id, peer, std::move(*payload),
                                              own.public_key().view(), sig->view());
  if (!envelope.validate(proto::EnvelopeDirection::Outbound)) return fail();
  auto client = context_->signaling_client();
  if (!client || !client->send(envelope)) return fail();
  push_event(ev::DoorChallengeAnswered{peer, challenge});
}

// Does nothing, and reports nothing, unless the peer is ready and has a link and a contact signer
// is set.
void EngineSession::share_contact(const std::string& peer, const std::string& code) {
  auto it = peers_.find(peer);
  const auto& signer = context_->contact_signer;
  if (it == peers_.end() || !it->second.door_ready() || !signer || !it->second.link) return;
  // The contact signer, not the session's identity key, signs here. The signature covers the room,
  // both participant ids and the code, so it is made for this one recipient.
  auto sig = crypto::sign_contact_card(*signer, identity_.room_keys->room_id.view(), identity_.participant_id, peer,
                                       code);
  if (!sig) return;
  proto::ContactCard card{signer->public_key().str(), code, sig->str()};
  it->second.link->post(peer_cmd::SendControlMessage{proto::CtlMessage{std::move(card)}});
}

}  // namespace qev::engine::impl
