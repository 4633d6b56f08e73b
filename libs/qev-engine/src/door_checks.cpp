// The session's checks of door envelopes addressed to it. Order matters only
// for cost: cheap field checks run before any signature work.
#include "qev/engine/door.hpp"

#include <algorithm>

#include "qev/core/ids.hpp"
#include "qev/crypto/identity.hpp"
#include "tavro/support/text.hpp"

namespace qev::engine {

using tavro::support::as_bytes;

// Turns a decoded field into a fixed array only if it holds exactly 32 bytes; 31 or 33 bytes give
// nothing. A decoding error and a wrong length look alike to the caller, and both reject the
// envelope.
std::optional<std::array<std::uint8_t, 32>> door_value(
    const tavro::support::Result<tavro::support::Bytes, proto::ProtocolError>& decoded) {
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

namespace {

// Compares the envelope with what the session expects, not with what the envelope claims about
// itself. A missing sender or addressee fails just like a wrong one.
bool addressed(const proto::Envelope& e, proto::EnvelopeType type, std::string_view room, std::string_view sender,
               std::string_view own_id) {
  return e.type == type && e.roomId == room && e.from && *e.from == sender && e.to && *e.to == own_id;
}

// The signer's key of an envelope that carries a non-empty key and signature.
std::optional<core::PublicKeyHandle> signer_key(const proto::Envelope& e) {
  // Only the presence of the signature is tested here. Callers rely on that when they later
  // dereference e.sig for the real verification.
  if (!e.pubkey || e.pubkey->empty() || !e.sig || e.sig->empty()) return std::nullopt;
  auto key = core::PublicKeyHandle::parse(*e.pubkey);
  if (!key) return std::nullopt;
  return std::move(*key);
}

// Fields and signature of a challenge; `key_fits` says whether its key may sign for the sender.
template <class KeyFits>
std::optional<PendingDoorChallenge> check_challenge(const proto::Envelope& e, const DoorCheckContext& c,
                                                    KeyFits key_fits) {
  // The bind key is tested first because the verification below dereferences it; without one no
  // challenge can be accepted.
  if (!c.bind_key || !addressed(e, proto::EnvelopeType::DoorChallenge, c.room_id, c.sender, c.own_id))
    return std::nullopt;
  if (!e.validate(proto::EnvelopeDirection::Inbound) || !e.doorChallenge) return std::nullopt;
  const auto nonce = door_value(proto::decode_attempt_nonce(*e.doorChallenge));
  const auto recipient = door_value(e.doorChallenge->recipient_key_bytes());
  const auto tag = door_value(e.doorChallenge->bind_tag_bytes());
  if (!nonce || !recipient || !tag) return std::nullopt;
  auto key = signer_key(e);
  // A valid signature proves only that the holder of this key signed. The caller's predicate ties
  // the key to the sender, and it runs before the costlier signature check.
  if (!key || !key_fits(*key)) return std::nullopt;
  if (!crypto::verify_door_challenge(*key, *c.bind_key, c.room_id, c.sender, c.own_id, *nonce, *recipient, *tag,
                                     *e.sig))
    return std::nullopt;
  // Filled only once the signature has held. The ids are copied into strings of their own so that
  // the result can outlast the context, and the deadline counts from the session's time rather
  // than from anything the envelope says.
  PendingDoorChallenge out;
  out.number = c.number;
  out.attempt_nonce = *nonce;
  out.deadline = session::after(c.now, kDoorExchangeWait);
  out.challenger = key->str();
  out.sender = std::string(c.sender);
  out.recipient_key = *recipient;
  out.room_id = std::string(c.room_id);
  out.addressee = std::string(c.own_id);
  return out;
}

}  // namespace

// Needs no earlier knowledge of the sender: the id derived from the key must equal the sender's
// id, so another key cannot speak for that id.
std::optional<PendingDoorChallenge> check_door_challenge(const proto::Envelope& envelope,
                                                         const DoorCheckContext& c) {
  return check_challenge(envelope, c, [&](const core::PublicKeyHandle& key) {
    return core::ParticipantId::from_public_key_handle(key).view() == c.sender;
  });
}

// Here the key must be the one already known for this peer. The count of unverifications is kept
// with the challenge as it stood when the challenge arrived.
std::optional<PendingDoorChallenge> check_peer_door_challenge(const proto::Envelope& envelope,
                                                              const DoorCheckContext& c,
                                                              std::string_view known_key,
                                                              std::uint64_t unverifications) {
  auto out = check_challenge(envelope, c, [&](const core::PublicKeyHandle& key) { return key.view() == known_key; });
  if (out) out->reset_count = unverifications;
  return out;
}

std::optional<core::InviteCode> check_door_offer(PendingDoorRequest request, const proto::Envelope& e,
                                                 const DoorOfferContext& c) {
  // Wipes this function's copy of the request on every way out, failures included. It is declared
  // before the other locals, so it runs after they are gone and the key pair is still usable for
  // opening the payload.
  struct Wipe {
    PendingDoorRequest& r;
    ~Wipe() { r.wipe(); }
  } wipe{request};
  // The request must still fit the session's present state. If it was made at count 2 and the
  // count is now 3, the offer is refused even when the peer's key is unchanged.
  if (!c.listed || !c.known_key || session::is_due(request.deadline, c.now) ||
      c.unverifications != request.reset_count || *c.known_key != request.peer_key || !request.key_pair)
    return std::nullopt;
  if (!addressed(e, proto::EnvelopeType::DoorOffer, c.room_id, c.sender, c.own_id)) return std::nullopt;
  if (!e.validate(proto::EnvelopeDirection::Inbound) || !e.doorOffer) return std::nullopt;
  const auto nonce = door_value(proto::decode_attempt_nonce(*e.doorOffer));
  const auto enc = door_value(e.doorOffer->enc_bytes());
  const auto ciphertext = e.doorOffer->ciphertext_bytes();
  // The nonce binds the offer to this one attempt, so an offer answering an earlier request fails
  // here.
  if (!nonce || *nonce != request.attempt_nonce || !enc || !ciphertext) return std::nullopt;
  auto key = signer_key(e);
  if (!key || key->view() != request.peer_key) return std::nullopt;
  // Verification precedes decryption, so only a ciphertext signed with the peer's expected key is
  // opened.
  if (!crypto::verify_door_offer(*key, c.room_id, c.sender, c.own_id, *nonce, *enc, *ciphertext, *e.sig))
    return std::nullopt;
  auto plain = crypto::open_door_offer_payload(*request.key_pair, *nonce, *enc, *ciphertext);
  if (!plain) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  // The opened payload is raw bytes from the peer, so its encoding is checked before it is parsed
  // as text.
  if (!tavro::support::is_valid_utf8(text)) return std::nullopt;
  auto code = core::InviteCode::parse(text);
  if (!code) return std::nullopt;
  return std::move(*code);
}

}  // namespace qev::engine
