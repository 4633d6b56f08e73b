/*
 * Signs session descriptions and checks received ones. Both sides rebuild the same statement, in
 * which the SDP appears as a digest and the signer's key as a tag made with the room's bind key.
 * Full verification then consults the replay record and the identity pins, which the caller owns
 * and passes in again for each description. Both are changed only after the last check has passed,
 * so a rejected description leaves no trace in them.
 */
#include "qev/crypto/description.hpp"

#include <algorithm>

#include "qev/crypto/framing.hpp"
#include "qev/crypto/labels.hpp"
#include "tavro/support/encoding.hpp"

namespace qev::crypto {
namespace {

using tavro::support::as_bytes;
using tavro::support::err;

Digest sdp_digest(std::string_view sdp) { return sha256(as_bytes(sdp)); }

// An empty field counts as absent, so an empty signature is reported as Unsigned and not as a
// malformed one.
bool present(const std::optional<std::string_view>& v) { return v && !v->empty(); }

}  // namespace

std::string_view text(DescriptionKind kind) {
  switch (kind) {
    case DescriptionKind::Offer: return "offer";
    case DescriptionKind::Answer: return "answer";
  }
  return "offer";
}

std::optional<DescriptionKind> parse_description_kind(std::string_view text) {
  if (text == "offer") return DescriptionKind::Offer;
  if (text == "answer") return DescriptionKind::Answer;
  return std::nullopt;
}

// The pointer refers into the map, so it must not be used after that participant is released.
const PublicKeyHandle* IdentityPins::find(std::string_view participant_id) const {
  auto it = pins_.find(participant_id);
  return it == pins_.end() ? nullptr : &it->second;
}

// Only gives a verdict and stores nothing: on New the caller still has to call pin().
Result<PinState, SignatureError> IdentityPins::check(std::string_view participant_id,
                                                     const PublicKeyHandle& key) const {
  // Looked up before the capacity test, so peers already pinned are still recognised when the pins
  // are full.
  if (const PublicKeyHandle* pinned = find(participant_id))
    return *pinned == key ? Result<PinState, SignatureError>(PinState::Known)
                          : err(SignatureError::IdentityChanged);
  if (pins_.size() >= kMaxPins) return err(SignatureError::PinsFull);
  return PinState::New;
}

// The first key stays: a second pin for the same id is ignored, as is a new id when the pins are
// full. Replacing a key takes release() first.
void IdentityPins::pin(std::string_view participant_id, const PublicKeyHandle& key) {
  if (pins_.size() >= kMaxPins || contains(participant_id)) return;
  pins_.emplace(std::string(participant_id), key);
  order_.emplace_back(participant_id);
}

bool IdentityPins::release(std::string_view participant_id) {
  auto it = pins_.find(participant_id);
  if (it == pins_.end()) return false;
  pins_.erase(it);
  // pin() fills both containers together, so an id found in the map is also in the list and the
  // search cannot come back empty.
  order_.erase(std::find(order_.begin(), order_.end(), participant_id));
  return true;
}

// A match needs the same peer, kind and digest: the same SDP sent once as an offer and once as an
// answer is no replay.
bool ReplayRecord::contains(std::string_view participant_id, DescriptionKind kind,
                            const Digest& digest) const {
  auto it = history_.find(participant_id);
  if (it == history_.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const Entry& e) {
    return e.kind == kind && e.digest == digest;
  });
}

void ReplayRecord::record(std::string_view participant_id, DescriptionKind kind,
                          const Digest& digest, const IdentityPins& pins) {
  auto it = history_.find(participant_id);
  if (it == history_.end()) it = history_.emplace(std::string(participant_id), std::deque<Entry>{}).first;
  it->second.push_back({kind, digest});
  while (it->second.size() > kMaxEntriesPerPeer) it->second.pop_front();

  // Taking the id out before appending it keeps it listed once, least recently recorded first:
  // with A, B, C, recording A gives B, C, A.
  order_.erase(std::remove(order_.begin(), order_.end(), participant_id), order_.end());
  order_.emplace_back(participant_id);

  // Forget the least recently recorded peers without a pin; pinned peers stay,
  // so a pinned peer's replays are always caught.
  while (order_.size() > kMaxPeers) {
    auto unpinned = std::find_if(order_.begin(), order_.end(),
                                 [&](const std::string& id) { return !pins.contains(id); });
    // With every listed peer pinned, the list may stay above kMaxPeers; without this exit the
    // erasures below would use the end iterator.
    if (unpinned == order_.end()) break;
    // The history goes first, because the id used to find it lives in the list element erased
    // next.
    history_.erase(*unpinned);
    order_.erase(unpinned);
  }
}

std::size_t ReplayRecord::entry_count(std::string_view participant_id) const {
  auto it = history_.find(participant_id);
  return it == history_.end() ? 0 : it->second.size();
}

// The bars keep neighbouring fields apart; without them "ab" then "c" would give the same tag as
// "a" then "bc".
std::string pk_bind_tag(const SecretArray<32>& bind_key, std::string_view handle_text,
                        std::string_view participant_id) {
  const std::uint8_t bar[1] = {'|'};
  const Digest tag = hmac_sha256(bind_key.span(), {as_bytes(labels::kPublicKeyBinding), bar,
                                                   as_bytes(handle_text), bar,
                                                   as_bytes(participant_id)});
  return tavro::support::base64url_encode(tag);
}

std::string description_signature_message(const RoomKeys& keys, std::string_view sender_id,
                                          std::string_view recipient_id, DescriptionKind kind,
                                          std::string_view sdp, std::string_view handle_text) {
  const std::string digest = tavro::support::base64_encode(sdp_digest(sdp));
  const std::string binding = pk_bind_tag(keys.bind_key, handle_text, sender_id);
  return line_statement(labels::kDescriptionSignature,
                        {keys.room_id.view(), sender_id, recipient_id, text(kind), digest, binding});
}

// The sender id is taken from the key itself, so the statement cannot name a sender other than its
// signer.
DescriptionSignature sign_description(const IdentityKey& key, const RoomKeys& keys,
                                      std::string_view recipient_id, DescriptionKind kind,
                                      std::string_view sdp) {
  const std::string statement =
      description_signature_message(keys, key.participant_id().view(), recipient_id, kind, sdp,
                                    key.public_key().view());
  return {key.public_key(), SignatureText::encode(key.sign(as_bytes(statement)))};
}

Result<PublicKeyHandle, SignatureError> verify_description_signature(
    const RoomKeys& keys, std::string_view local_id, const SignedDescription& d) {
  if (!present(d.pubkey) || !present(d.sig)) return err(SignatureError::Unsigned);
  auto handle = PublicKeyHandle::parse(*d.pubkey);
  if (!handle) return err(SignatureError::BadKey);
  auto signature = parse_signature_text(*d.sig);
  if (!signature) return err(signature.error());
  // The local id stands in the recipient's place, so a description signed for another member fails
  // the signature check.
  const std::string statement =
      description_signature_message(keys, d.from, local_id, d.kind, d.sdp, handle->view());
  if (auto verified = verify(*handle, as_bytes(statement), *signature); !verified)
    return err(verified.error());
  // Here the signer binding follows the signature check.
  if (ParticipantId::from_public_key_handle(*handle).view() != d.from)
    return err(SignatureError::WrongSigner);
  return std::move(handle).value();
}

Result<VerifiedDescription, SignatureError> verify_signed_description(
    IdentityPins& pins, ReplayRecord& record, const RoomKeys& keys, std::string_view local_id,
    const SignedDescription& d) {
  auto handle = verify_description_signature(keys, local_id, d);
  if (!handle) return err(handle.error());
  const Digest digest = sdp_digest(d.sdp);
  if (record.contains(d.from, d.kind, digest)) return err(SignatureError::Replayed);
  auto pin = pins.check(d.from, *handle);
  if (!pin) return err(pin.error());
  // The check above has established that there is room, so this pin is not dropped. It must come
  // before record(), which may forget peers without a pin.
  if (*pin == PinState::New) pins.pin(d.from, *handle);
  record.record(d.from, d.kind, digest, pins);
  // The state is the one found before pinning, so a peer's first accepted description still
  // reports New.
  return VerifiedDescription{std::string(d.from), std::move(handle).value(), std::string(d.sdp),
                             d.kind, *pin};
}

}  // namespace qev::crypto
