/*
 * Writes and reads the presence text, a prefix followed by mode word, flag digit and display name
 * with bars between them, and builds the participant record for the local user. The reader mirrors
 * the writer's layout, so the two must change together. The record holds the name only in sealed
 * form, wrapped in a presence text when the handles are for a contact chat.
 */
#include "qev/engine/presence.hpp"

#include "qev/core/ids.hpp"
#include "qev/crypto/labels.hpp"
#include "qev/crypto/statements.hpp"

namespace qev::engine {

std::string_view text(PresenceMode m) {
  switch (m) {
    case PresenceMode::Peek: return "peek";
    case PresenceMode::Chat: return "chat";
    case PresenceMode::Tender: return "tender";
  }
  // A value that no case names is written as chat, a word the parser knows.
  return "chat";
}

std::string presence_payload(PresenceMode mode, bool flag, std::string_view display_name) {
  std::string out(kPresencePrefix);
  out += text(mode);
  out += flag ? "|1|" : "|0|";
  out += core::normalize_display_name(display_name);
  return out;
}

std::optional<PresencePayload> parse_presence_payload(std::string_view t) {
  if (!t.starts_with(kPresencePrefix)) return std::nullopt;
  t.remove_prefix(kPresencePrefix.size());
  const auto bar = t.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  PresencePayload p;
  const std::string_view mode = t.substr(0, bar);
  if (mode == "peek") p.mode = PresenceMode::Peek;
  else if (mode == "chat") p.mode = PresenceMode::Chat;
  else if (mode == "tender") p.mode = PresenceMode::Tender;
  else return std::nullopt;
  t.remove_prefix(bar + 1);
  // The size test comes first so that both characters exist. Exactly two characters pass too and
  // leave an empty name to the check below.
  if (t.size() < 2 || (t[0] != '0' && t[0] != '1') || t[1] != '|') return std::nullopt;
  p.flag = t[0] == '1';
  // The rest is taken whole, bars included: "1|a|b" gives a set flag and the name "a|b".
  p.name = std::string(t.substr(2));
  // Only the sender's normalized name is accepted: anything else was not made by a peer of ours.
  if (core::normalize_display_name(p.name) != p.name) return std::nullopt;
  return p;
}

tavro::support::Result<proto::Participant, LocalParticipantError> build_local_participant(
    const IdentityHandles& handles, std::string_view display_name, bool muted, bool camera,
    const std::optional<std::string>& ovidra_identity) {
  using tavro::support::err;
  const crypto::IdentityKey& key = *handles.identity_key;
  const crypto::RoomKeys& room = *handles.room_keys;
  proto::Participant p;
  p.id = key.participant_id().str();
  if (ovidra_identity) {
    auto sig = crypto::sign_ovidra_proof_v1(key, room.room_id.str(), p.id, *ovidra_identity);
    if (!sig) return err(LocalParticipantError::OvidraProof);
    p.ovidraSeed = *ovidra_identity;
    p.ovidraSig = std::string(sig->view());
  }
  std::string associated(crypto::labels::kDisplayNamePrefix);
  associated += p.id;
  // The chat form passes the labelled participant id as associated data, so opening it takes the
  // same bytes. Its flag stays false whatever muted is.
  auto sealed = handles.contact_chat
                    ? crypto::seal_text(presence_payload(PresenceMode::Chat, false, display_name), room.seal_key,
                                        crypto::ByteView(reinterpret_cast<const std::uint8_t*>(associated.data()),
                                                         associated.size()))
                    : crypto::seal_display_name(display_name, room.seal_key, p.id);
  if (!sealed) return err(LocalParticipantError::Seal);
  p.displayName = sealed->str();
  p.isMuted = muted;
  p.isCameraEnabled = camera;
  return p;
}

}  // namespace qev::engine
