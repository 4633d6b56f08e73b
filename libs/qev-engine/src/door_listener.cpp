// The door presence of a personal room. The presence lists it reads come from
// the relay and name any participant: only ids of the right form with a name
// sealed by the room's key count, and only five entries are read.
#include "qev/engine/door_listener.hpp"

#include <algorithm>

#include "qev/core/ids.hpp"
#include "qev/crypto/labels.hpp"
#include "qev/engine/door.hpp"
#include "tavro/support/random.hpp"
#include "tavro/support/text.hpp"

namespace qev::engine {

using tavro::support::as_bytes;
using tavro::support::err;

std::string_view text(const DoorListenerError& e) {
  return e.kind == DoorListenerErrorKind::Seal ? "the door presence could not be sealed"
                                               : "the door presence could not join its room";
}

namespace {

// A 32-character id of lower-case hex digits.
bool full_id(std::string_view id) { return id.size() == 32 && core::is_participant_id_form(id); }

// Derives a stable value from 0 to 3 out of the byte sum: "Ab" is 65 + 98 = 163, which gives 3.
// Reading bytes as unsigned keeps non-ASCII names from adding negative values.
std::uint8_t hue_of(std::string_view name) {
  unsigned sum = 0;
  for (unsigned char c : name) sum += c;
  return static_cast<std::uint8_t>(sum % 4);
}

}  // namespace

// Joins the room under an identity generated for this connection, so the participant id differs
// from one listener to the next. The seal and the connection must both succeed before a listener
// exists; the error tells which of them failed.
tavro::support::Result<std::unique_ptr<DoorListener>, DoorListenerError> DoorListener::connect(
    SignalingConnector& connector, std::string_view server_address, std::string_view room_secret,
    PresenceMode mode, std::string_view display_name, bool flag, std::shared_ptr<EngineClock> clock) {
  crypto::RoomKeys room = crypto::RoomKeys::derive(room_secret);
  crypto::IdentityKey key = crypto::IdentityKey::generate();
  proto::Participant p;
  p.id = key.participant_id().str();
  std::string associated(crypto::labels::kDisplayNamePrefix);
  // The id goes into the sealing as associated data, so the sealed name opens only together with
  // this id and cannot be reused under another. announce() must build the same string.
  associated += p.id;
  auto sealed = crypto::seal_text(presence_payload(mode, flag, display_name), room.seal_key, as_bytes(associated));
  if (!sealed) return err(DoorListenerError{DoorListenerErrorKind::Seal, std::nullopt});
  p.displayName = sealed->str();
  p.isMuted = true;
  p.isCameraEnabled = false;
  auto connected = connector.connect(server_address, room.room_id.view(), p);
  if (!connected) return err(DoorListenerError{DoorListenerErrorKind::Connect, connected.error()});
  return std::unique_ptr<DoorListener>(new DoorListener(std::move(room), std::move(key), std::move(*connected),
                                                        std::move(clock), mode == PresenceMode::Tender));
}

// own_id_ is computed from key_ and created_ from clock_, so the class must declare key_ and
// clock_ before them: members are initialised in declaration order, whatever the order of this
// list.
DoorListener::DoorListener(crypto::RoomKeys room, crypto::IdentityKey key, ConnectedClient client,
                           std::shared_ptr<EngineClock> clock, bool tender)
    : room_(std::move(room)), key_(std::move(key)), own_id_(key_.participant_id().str()),
      client_(std::move(client.client)), notices_(std::move(client.notices)), clock_(std::move(clock)),
      created_(clock_->now()), tender_(tender) {}

// The client outlives its handle until it is closed: a listener that goes
// without a word would stay present in the room, redialling, for good.
DoorListener::~DoorListener() {
  if (client_) client_->leave();
}

// Session time counts from the creation of this listener, so such values can be compared only with
// others of the same listener.
session::SessionTime DoorListener::now() const { return session::session_clock_nanos(created_, clock_->now()); }

// Wipes the attempt's private key and names the contact and request that ended. The caller still
// has to clear pending_ if the attempt lives there.
door_event::AttemptEnded DoorListener::end(Pending& p) const {
  p.key_pair.wipe();
  return {p.contact, p.request};
}

// Queues an event only when the set differs from the last one, so repeated presence lists with the
// same members stay silent. The set is copied first because the event then takes it over.
void DoorListener::set_presences(std::set<std::string> presences) {
  if (presences == presences_) return;
  presences_ = presences;
  events_.push_back(door_event::PresencesChanged{std::move(presences)});
}

// Begins listening with no attempt and no knockers. previous_knockers_ is left alone, so a contact
// from the last list read before a pause is not reported as new if it is still there.
void DoorListener::resume() {
  pending_.reset();
  knockers_.clear();
  set_presences({});
  listening_ = true;
}

// Replaces this participant's entry under the same id with a freshly sealed payload. A listener
// not opened as Tender announces itself as Chat. False means that sealing failed, no client is
// held or the client refused the update.
bool DoorListener::announce(std::string_view display_name, bool flag) {
  proto::Participant p;
  p.id = own_id_;
  std::string associated(crypto::labels::kDisplayNamePrefix);
  associated += p.id;
  const auto mode = tender_ ? PresenceMode::Tender : PresenceMode::Chat;
  auto sealed = crypto::seal_text(presence_payload(mode, flag, display_name), room_.seal_key, as_bytes(associated));
  if (!sealed) return false;
  p.displayName = sealed->str();
  p.isMuted = true;
  p.isCameraEnabled = false;
  return client_ && static_cast<bool>(client_->set_participant(p));
}

// Stops reacting without leaving the room: the client stays connected, while on_presence() and
// challenge() refuse until resume(). A pending attempt is dropped here without an AttemptEnded
// event.
void DoorListener::pause() {
  pending_.reset();
  knockers_.clear();
  set_presences({});
  listening_ = false;
}

// Returns a pointer into the envelope, valid only as long as the envelope lives. An oversized list
// is refused whole rather than cut short.
const std::vector<proto::Participant>* DoorListener::room_list(const proto::Envelope& envelope) const {
  if (envelope.type != proto::EnvelopeType::Presence || !envelope.room_is(room_.room_id.view())) return nullptr;
  if (!envelope.participants || envelope.participants->size() > proto::PRESENCE_LIMIT) return nullptr;
  return &*envelope.participants;
}

// Yields nothing for this listener's own entry, for a malformed id and for a name that does not
// open with the room's key and that id. Callers simply skip such entries.
std::optional<std::string> DoorListener::other_name(const proto::Participant& p) const {
  if (!full_id(p.id) || p.id == own_id_) return std::nullopt;
  auto name = crypto::open_display_name(p.displayName, room_.seal_key, p.id);
  if (!name) return std::nullopt;
  return std::move(*name);
}

// No value means the list was not usable; an empty vector means it was read but held no new
// knocker. The caller must keep these two apart.
std::optional<std::vector<KnockingContact>> DoorListener::on_presence(const proto::Envelope& envelope) {
  const auto* listed = listening_ ? room_list(envelope) : nullptr;
  if (!listed) return std::nullopt;
  const auto& list = *listed;
  // A list without this listener's own id says the room does not currently count it as present.
  // Knockers and presences are cleared, and a pending attempt ends with an event.
  if (std::none_of(list.begin(), list.end(), [&](const proto::Participant& p) { return p.id == own_id_; })) {
    knockers_.clear();
    set_presences({});
    if (pending_) {
      events_.push_back(end(*pending_));
      pending_.reset();
    }
    return std::nullopt;
  }
  std::vector<KnockingContact> fresh;
  std::set<std::string> knockers, presences;
  for (const auto& p : list) {
    auto name = other_name(p);
    if (!name) continue;
    // The stem separates door payloads from ordinary names: whoever carries a plain name is a
    // person knocking.
    if (!name->starts_with(kPresenceStem)) {
      // The insertion filters repeats within one list, the second test those seen in the previous
      // one. With A known before, the list A, B, B reports B once.
      if (knockers.insert(p.id).second && !previous_knockers_.contains(p.id)) {
        std::string normalized = core::normalize_display_name(*name);
        const std::uint8_t hue = hue_of(normalized);
        fresh.push_back({p.id, std::move(normalized), hue});
      }
      continue;
    }
    auto payload = parse_presence_payload(*name);
    if (payload && payload->mode == PresenceMode::Chat && !payload->name.empty()) presences.insert(p.id);
  }
  // Both sets must be updated before the pending attempt is tested below, which drops it if its
  // contact has stopped knocking.
  previous_knockers_ = knockers;
  knockers_ = std::move(knockers);
  set_presences(std::move(presences));
  if (pending_ && !knockers_.contains(pending_->contact)) pending_.reset();
  return fresh;
}

// Sends a signed challenge to a contact that is knocking now. Only one attempt can be open at a
// time, and nothing is recorded unless the client accepts the envelope, so the caller can try
// again after any failure.
DoorChallengeStatus DoorListener::challenge(std::string_view contact, std::uint64_t request) {
  const session::SessionTime t = now();
  // Clears an attempt whose time has run out, which would otherwise answer AlreadyPending. The
  // ended attempt is not reported from here.
  static_cast<void>(take_expired(t));
  if (!tender_ || !listening_ || !knockers_.contains(std::string(contact))) return DoorChallengeStatus::NotPossible;
  if (pending_) return DoorChallengeStatus::AlreadyPending;
  // The key pair and the nonce are made anew for each attempt: the offer must repeat this nonce,
  // and its payload is opened with this pair.
  auto pair = crypto::DoorKeyPair::generate();
  if (!pair) return DoorChallengeStatus::NotMade;
  std::array<std::uint8_t, 32> nonce{};
  tavro::support::random_fill(nonce);
  auto signed_challenge = crypto::sign_door_challenge(key_, room_.bind_key, room_.room_id.view(), own_id_, contact,
                                                      nonce, pair->public_key());
  if (!signed_challenge) return DoorChallengeStatus::NotMade;
  auto envelope = proto::Envelope::door_challenge(
      room_.room_id.view(), own_id_, contact,
      proto::DoorChallengePayload::create(nonce, pair->public_key(), signed_challenge->bind_tag),
      key_.public_key().view(), signed_challenge->signature.view());
  if (!envelope.validate(proto::EnvelopeDirection::Outbound)) return DoorChallengeStatus::NotMade;
  if (!client_->send(envelope)) return DoorChallengeStatus::SendRefused;
  pending_.emplace(Pending{request, room_.room_id.str(), std::string(contact), std::move(*pair), nonce,
                           session::after(t, kDoorChallengeWait)});
  return DoorChallengeStatus::Sent;
}

// The caller passes a time on this listener's session scale, as now() gives it. The attempt is
// handed out once, with its key wiped.
std::optional<door_event::AttemptEnded> DoorListener::take_expired(session::SessionTime t) {
  if (!pending_ || !session::is_due(pending_->deadline, t)) return std::nullopt;
  auto ended = end(*pending_);
  pending_.reset();
  return ended;
}

// Both the contact and the request number must match, so a late cancel for request 4 leaves a
// newer request 5 to the same contact untouched.
bool DoorListener::cancel_challenge(std::string_view contact, std::uint64_t request) {
  if (!pending_ || pending_->contact != contact || pending_->request != request) return false;
  pending_.reset();
  return true;
}

// Handles the answer to the open challenge in two stages. Until the nonce matches, an envelope is
// ignored and the attempt stays open; from then on the attempt is used up, and each failed check
// ends it.
DoorEnvelopeResult DoorListener::on_envelope(const proto::Envelope& e, session::SessionTime t) {
  if (e.type != proto::EnvelopeType::DoorOffer || !pending_ || !e.doorOffer) return std::monostate{};
  const auto nonce = door_value(proto::decode_attempt_nonce(*e.doorOffer));
  if (!nonce || *nonce != pending_->nonce) return std::monostate{};
  // Taking the attempt out before the remaining checks means a second offer with the same nonce
  // finds nothing to answer.
  Pending p = std::move(*pending_);
  pending_.reset();
  const auto ended = [&] { return DoorEnvelopeResult(end(p)); };
  if (session::is_due(p.deadline, t) || !tender_ || !listening_ || !knockers_.contains(p.contact)) return ended();
  if (p.room_id != room_.room_id.str() || e.roomId != p.room_id || !e.from || *e.from != p.contact || !e.to ||
      *e.to != own_id_)
    return ended();
  if (!e.validate(proto::EnvelopeDirection::Inbound)) return ended();
  const auto enc = door_value(e.doorOffer->enc_bytes());
  const auto ciphertext = e.doorOffer->ciphertext_bytes();
  if (!enc || !ciphertext) return ended();
  if (!e.pubkey || e.pubkey->empty() || !e.sig || e.sig->empty()) return ended();
  auto key = core::PublicKeyHandle::parse(*e.pubkey);
  // The contact's key need not be known beforehand; the id derived from it must equal the sender's
  // id, as in check_door_challenge().
  if (!key || core::ParticipantId::from_public_key_handle(*key).view() != *e.from) return ended();
  if (!crypto::verify_door_offer(*key, p.room_id, p.contact, own_id_, *nonce, *enc, *ciphertext, *e.sig))
    return ended();
  auto plain = crypto::open_door_offer_payload(p.key_pair, *nonce, *enc, *ciphertext);
  // The private key has served its purpose once opening was tried, so it is wiped before the
  // result is even looked at.
  p.key_pair.wipe();
  if (!plain) return ended();
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  if (!tavro::support::is_valid_utf8(text)) return ended();
  auto code = core::InviteCode::parse(text);
  if (!code) return ended();
  return DoorInvite{std::move(*code), p.contact, p.request};
}

// Moves the pending challenge to the front of the history, which holds the newest first and at
// most one entry per participant. With history A, B and a pending entry from B, the result is B,
// A.
void DoorState::to_history() {
  if (!pending_) return;
  DoorStateEntry entry = std::move(*pending_);
  pending_.reset();
  // Older entries of the participant must go before the new one is added, or this would erase the
  // new one too.
  std::erase_if(history_, [&](const DoorStateEntry& h) { return h.participant == entry.participant; });
  history_.push_front(std::move(entry));
  if (history_.size() > kHistory) history_.resize(kHistory);
}

void DoorState::expire_challenge(session::SessionTime now) {
  if (pending_ && session::is_due(session::after(pending_->issued, kExpiry), now)) to_history();
}

void DoorState::clear_challenge() { to_history(); }

// Removes the challenge without a trace in the history, unlike expiry and clearing. A different
// value of first leaves it pending.
bool DoorState::take_challenge(std::string_view first) {
  if (!pending_ || pending_->first != first) return false;
  pending_.reset();
  return true;
}

}  // namespace qev::engine
