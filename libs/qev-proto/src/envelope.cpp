// Envelope builders, checks, writing and decoding.
#include "qev/proto/envelope.hpp"

#include "json_pull.hpp"
#include "json_write.hpp"
#include "qev/proto/text_checks.hpp"

namespace qev::proto {

namespace {

using tavro::support::err;
using tavro::support::Ok;

bool blank(const std::optional<std::string>& v) { return !v || v->empty(); }

bool is_door(EnvelopeType t) { return t == EnvelopeType::DoorChallenge || t == EnvelopeType::DoorOffer; }

bool is_full_participant_id(const std::optional<std::string>& v) {
  return v && v->size() == 32 && is_participant_id_text(*v);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Result<void, ProtocolError> check_description(const Envelope& e, EnvelopeDirection dir) {
  if (blank(e.to)) return err(ProtocolError::missing_field("to"));
  if (blank(e.sdp)) return err(ProtocolError::missing_field("sdp"));
  if (blank(e.from)) return err(ProtocolError::missing_field("from"));
  if (dir == EnvelopeDirection::Inbound) return Ok{};
  if (blank(e.pubkey)) return err(ProtocolError::missing_field("pubkey"));
  if (blank(e.sig)) return err(ProtocolError::missing_field("sig"));
  if (!is_participant_id_text(*e.to)) return err(ProtocolError::invalid_field("to"));
  if (!is_public_key_text(*e.pubkey)) return err(ProtocolError::invalid_field("pubkey"));
  if (!is_signature_text(*e.sig)) return err(ProtocolError::invalid_field("sig"));
  return Ok{};
}

Result<void, ProtocolError> check_reaction(const Envelope& e, EnvelopeDirection dir) {
  if (blank(e.from)) return err(ProtocolError::missing_field("from"));
  if (!e.reaction) return err(ProtocolError::missing_field("reaction"));
  const ReactionPayload& r = *e.reaction;
  auto within = [](const std::string& s, std::size_t most) { return !s.empty() && s.size() <= most; };
  if (!within(r.id, 80) || !within(r.sentAt, 64) || !within(r.emoji, 512))
    return err(ProtocolError::invalid_field("reaction"));
  if (dir == EnvelopeDirection::Outbound && !is_sealed_text(r.emoji))
    return err(ProtocolError::invalid_field("reaction"));
  if (e.to && (!is_full_participant_id(e.to) || *e.to == *e.from))
    return err(ProtocolError::invalid_field("to"));
  return Ok{};
}

Result<void, ProtocolError> check_door(const Envelope& e) {
  if (blank(e.from)) return err(ProtocolError::missing_field("from"));
  if (blank(e.to)) return err(ProtocolError::missing_field("to"));
  if (!is_full_participant_id(e.from) || !is_full_participant_id(e.to) || *e.from == *e.to)
    return err(ProtocolError::invalid_field("to"));
  if (e.participant || e.participants || e.sdp || e.candidate || e.reaction || e.error)
    return err(ProtocolError::invalid_field("door payload"));
  if (blank(e.pubkey)) return err(ProtocolError::missing_field("pubkey"));
  if (blank(e.sig)) return err(ProtocolError::missing_field("sig"));
  if (!is_public_key_text(*e.pubkey) || !is_signature_text(*e.sig))
    return err(ProtocolError::invalid_field("signature"));
  if (e.type == EnvelopeType::DoorChallenge) {
    if (e.doorOffer) return err(ProtocolError::invalid_field("doorChallenge"));
    if (!e.doorChallenge) return err(ProtocolError::missing_field("doorChallenge"));
    const auto& c = *e.doorChallenge;
    if (!is_key32_text(c.attemptNonce)) return err(ProtocolError::invalid_field("attemptNonce"));
    if (!is_key32_text(c.recipientPublicKey)) return err(ProtocolError::invalid_field("recipientPublicKey"));
    if (!is_key32_text(c.bindTag)) return err(ProtocolError::invalid_field("bindTag"));
    return Ok{};
  }
  if (e.doorChallenge) return err(ProtocolError::invalid_field("doorOffer"));
  if (!e.doorOffer) return err(ProtocolError::missing_field("doorOffer"));
  const auto& o = *e.doorOffer;
  if (!is_key32_text(o.attemptNonce)) return err(ProtocolError::invalid_field("attemptNonce"));
  if (!is_key32_text(o.enc)) return err(ProtocolError::invalid_field("enc"));
  if (!is_door_ciphertext_text(o.ciphertext)) return err(ProtocolError::invalid_field("ciphertext"));
  return Ok{};
}

void write_participant(impl::JsonWriter& w, const Participant& p) {
  w.begin_object();
  w.key("id").string(p.id);
  w.key("displayName").string(p.displayName);
  w.key("isMuted").boolean(p.isMuted);
  w.key("isCameraEnabled").boolean(p.isCameraEnabled);
  if (p.ovidraSeed) w.key("ovidraSeed").string(*p.ovidraSeed);
  if (p.ovidraSig) w.key("ovidraSig").string(*p.ovidraSig);
  w.end_object();
}

void write_envelope(impl::JsonWriter& w, const Envelope& e) {
  w.begin_object();
  w.key("type").string(text(e.type));
  w.key("roomId").string(e.roomId);
  if (e.from) w.key("from").string(*e.from);
  if (e.to) w.key("to").string(*e.to);
  if (e.participant) {
    w.key("participant");
    write_participant(w, *e.participant);
  }
  if (e.participants) {
    w.key("participants").begin_array();
    for (const auto& p : *e.participants) write_participant(w, p);
    w.end_array();
  }
  if (e.sdp) w.key("sdp").string(*e.sdp);
  if (e.candidate) {
    w.key("candidate").begin_object();
    w.key("sdp").string(e.candidate->sdp);
    if (e.candidate->sdpMid) w.key("sdpMid").string(*e.candidate->sdpMid);
    w.key("sdpMLineIndex").u64(e.candidate->sdpMLineIndex);
    w.end_object();
  }
  if (e.reaction) {
    w.key("reaction").begin_object();
    w.key("id").string(e.reaction->id);
    w.key("emoji").string(e.reaction->emoji);
    w.key("sentAt").string(e.reaction->sentAt);
    w.end_object();
  }
  if (e.doorChallenge) {
    w.key("doorChallenge").begin_object();
    w.key("attemptNonce").string(e.doorChallenge->attemptNonce);
    w.key("recipientPublicKey").string(e.doorChallenge->recipientPublicKey);
    w.key("bindTag").string(e.doorChallenge->bindTag);
    w.end_object();
  }
  if (e.doorOffer) {
    w.key("doorOffer").begin_object();
    w.key("attemptNonce").string(e.doorOffer->attemptNonce);
    w.key("enc").string(e.doorOffer->enc);
    w.key("ciphertext").string(e.doorOffer->ciphertext);
    w.end_object();
  }
  if (e.error) w.key("error").string(*e.error);
  if (e.pubkey) w.key("pubkey").string(*e.pubkey);
  if (e.sig) w.key("sig").string(*e.sig);
  w.end_object();
}

}  // namespace

Envelope Envelope::join(std::string_view room, Participant participant) {
  Envelope e;
  e.type = EnvelopeType::Join;
  e.roomId = room;
  e.from = participant.id;
  e.participant = std::move(participant);
  return e;
}

Envelope Envelope::leave(std::string_view room, std::string_view sender) {
  Envelope e;
  e.type = EnvelopeType::Leave;
  e.roomId = room;
  e.from = std::string(sender);
  return e;
}

Envelope Envelope::ice(std::string_view room, std::string_view sender, std::string_view recipient,
                       IceCandidate candidate) {
  Envelope e;
  e.type = EnvelopeType::Ice;
  e.roomId = room;
  e.from = std::string(sender);
  e.to = std::string(recipient);
  e.candidate = std::move(candidate);
  return e;
}

Envelope Envelope::description(DescriptionKind kind, std::string_view room, std::string_view sender,
                               std::string_view recipient, std::string_view sdp,
                               std::string_view pubkey, std::string_view sig) {
  Envelope e;
  e.type = kind == DescriptionKind::Offer ? EnvelopeType::Offer : EnvelopeType::Answer;
  e.roomId = room;
  e.from = std::string(sender);
  e.to = std::string(recipient);
  e.sdp = std::string(sdp);
  e.pubkey = std::string(pubkey);
  e.sig = std::string(sig);
  return e;
}

Envelope Envelope::reaction_to(std::string_view room, std::string_view sender,
                               std::string_view recipient, ReactionPayload reaction) {
  Envelope e;
  e.type = EnvelopeType::Reaction;
  e.roomId = room;
  e.from = std::string(sender);
  e.to = std::string(recipient);
  e.reaction = std::move(reaction);
  return e;
}

Envelope Envelope::door_offer(std::string_view room, std::string_view sender,
                              std::string_view recipient, DoorOfferPayload offer,
                              std::string_view pubkey, std::string_view sig) {
  Envelope e;
  e.type = EnvelopeType::DoorOffer;
  e.roomId = room;
  e.from = std::string(sender);
  e.to = std::string(recipient);
  e.doorOffer = std::move(offer);
  e.pubkey = std::string(pubkey);
  e.sig = std::string(sig);
  return e;
}

Envelope Envelope::door_challenge(std::string_view room, std::string_view sender,
                                  std::string_view recipient, DoorChallengePayload challenge,
                                  std::string_view pubkey, std::string_view sig) {
  Envelope e;
  e.type = EnvelopeType::DoorChallenge;
  e.roomId = room;
  e.from = std::string(sender);
  e.to = std::string(recipient);
  e.doorChallenge = std::move(challenge);
  e.pubkey = std::string(pubkey);
  e.sig = std::string(sig);
  return e;
}

Result<void, ProtocolError> Envelope::validate(EnvelopeDirection dir) const {
  const bool out = dir == EnvelopeDirection::Outbound;
  if (out && (type == EnvelopeType::Presence || type == EnvelopeType::Error))
    return err(ProtocolError::wrong_direction(text(type)));
  if (!out && (type == EnvelopeType::Join || type == EnvelopeType::Leave))
    return err(ProtocolError::wrong_direction(text(type)));
  if (!is_door(type) && (doorChallenge || doorOffer))
    return err(ProtocolError::invalid_field("door payload type"));
  if (roomId.empty()) return err(ProtocolError::missing_field("roomId"));
  if (out) {
    if (!is_room_id_text(roomId)) return err(ProtocolError::invalid_field("roomId"));
    if (from && !is_participant_id_text(*from)) return err(ProtocolError::invalid_field("from"));
  }
  switch (type) {
    case EnvelopeType::Join:
      if (!participant) return err(ProtocolError::missing_field("participant"));
      if (!is_participant_id_text(participant->id)) return err(ProtocolError::invalid_field("participant"));
      if (from && *from != participant->id) return err(ProtocolError::invalid_field("from"));
      if (!is_sealed_text(participant->displayName)) return err(ProtocolError::invalid_field("displayName"));
      return Ok{};
    case EnvelopeType::Presence:
      if (!participants || participants->empty()) return err(ProtocolError::missing_field("participants"));
      if (participants->size() > PRESENCE_LIMIT) return err(ProtocolError::invalid_field("participants"));
      return Ok{};
    case EnvelopeType::Offer:
    case EnvelopeType::Answer:
      return check_description(*this, dir);
    case EnvelopeType::Ice:
      if (blank(to)) return err(ProtocolError::missing_field("to"));
      if (!candidate || candidate->sdp.empty()) return err(ProtocolError::missing_field("candidate"));
      if (out && !is_participant_id_text(*to)) return err(ProtocolError::invalid_field("to"));
      if (!out && blank(from)) return err(ProtocolError::missing_field("from"));
      return Ok{};
    case EnvelopeType::Reaction:
      return check_reaction(*this, dir);
    case EnvelopeType::DoorChallenge:
    case EnvelopeType::DoorOffer:
      return check_door(*this);
    case EnvelopeType::Leave:
      return Ok{};
    case EnvelopeType::Error:
      if (blank(error)) return err(ProtocolError::missing_field("error"));
      return Ok{};
  }
  return Ok{};
}

bool Envelope::room_is(std::string_view room) const {
  if (room.size() != roomId.size()) return false;
  for (std::size_t i = 0; i < room.size(); ++i)
    if (ascii_lower(room[i]) != ascii_lower(roomId[i])) return false;
  return true;
}

Result<std::string, ProtocolError> Envelope::to_json() const {
  if (auto checked = validate(EnvelopeDirection::Outbound); !checked) return err(checked.error());
  impl::JsonWriter w;
  write_envelope(w, *this);
  if (w.failed()) return err(ProtocolError::malformed_json(JsonErrorClass::Data));
  const std::size_t limit = is_door(type) ? DOOR_FRAME_LIMIT : ENVELOPE_FRAME_LIMIT;
  if (w.size() > limit) return err(ProtocolError::too_large(w.size(), limit));
  return w.take();
}

Result<Envelope, ProtocolError> Envelope::decode(std::string_view frame) {
  if (frame.empty()) return err(ProtocolError::empty());
  if (frame.size() > ENVELOPE_FRAME_LIMIT)
    return err(ProtocolError::too_large(frame.size(), ENVELOPE_FRAME_LIMIT));
  if (impl::nests_deeper_than(frame, ENVELOPE_NESTING_LIMIT))
    return err(ProtocolError::too_deep(ENVELOPE_NESTING_LIMIT));
  auto read = read_json(frame);
  if (!read) return err(ProtocolError::malformed_json(read.error().cls));
  Envelope e = std::move(read).value();
  if (is_door(e.type) && frame.size() > DOOR_FRAME_LIMIT)
    return err(ProtocolError::too_large(frame.size(), DOOR_FRAME_LIMIT));
  if (auto checked = e.validate(EnvelopeDirection::Inbound); !checked) return err(checked.error());
  return e;
}

}  // namespace qev::proto
