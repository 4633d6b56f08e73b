// The peer map follows the presence lists: every newly listed participant gets
// a link, a peer with healthy media outlives a gap in the server's list, the
// others go with the roster entry.
#include <algorithm>

#include "qev/core/ids.hpp"
#include "qev/crypto/room.hpp"
#include "qev/engine/presence.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"
#include "session_sweeps.hpp"

namespace qev::engine::impl {

// Gives the sender just when the envelope names a well-formed one and is addressed to this
// participant. An envelope without a recipient gives nothing, so broadcasts do not pass.
std::optional<std::string> directed_sender(const proto::Envelope& envelope, std::string_view own_id) {
  if (!envelope.from || !core::is_participant_id_form(*envelope.from)) return std::nullopt;
  if (!envelope.to || *envelope.to != own_id) return std::nullopt;
  return *envelope.from;
}

// Turns the server's list into roster entries with opened names. Rows that cannot be read are
// counted, while the own row and presences of the other kind are skipped uncounted: a list of the
// own row, a legacy id, a name that does not open and one caller gives one entry and unreadable 2.
PresenceReading read_presence_participants(const std::vector<proto::Participant>& participants,
                                           std::string_view own_id, const crypto::RoomKeys& keys, bool contact_chat) {
  PresenceReading out;
  for (const auto& p : participants) {
    if (!core::is_participant_id_form(p.id)) {
      ++out.unreadable;
      continue;
    }
    if (p.id == own_id) continue;
    if (p.id.size() == 10) {  // a legacy id cannot have sealed its name
      ++out.unreadable;
      continue;
    }
    auto opened = crypto::open_display_name(p.displayName, keys.seal_key, p.id);
    if (!opened) {
      ++out.unreadable;
      continue;
    }
    std::string name;
    // In a contact chat the opened name is a payload that must parse and be in Chat mode. In a
    // call it is the name itself, and one that starts with the presence stem is left out.
    if (contact_chat) {
      auto payload = parse_presence_payload(*opened);
      if (!payload || payload->mode != PresenceMode::Chat) continue;
      name = std::move(payload->name);
    } else {
      if (opened->starts_with(kPresenceStem)) continue;  // a door or chat presence, not a caller
      name = std::move(*opened);
    }
    proto::Participant entry;
    entry.id = p.id;
    entry.displayName = core::normalize_display_name(name);
    entry.isMuted = p.isMuted;
    entry.isCameraEnabled = p.isCameraEnabled;
    // Seed and signature are taken as a pair and just when the seed parses. Otherwise the
    // participant is still listed, without an identity.
    if (p.ovidraSeed && p.ovidraSig && core::OvidraIdentity::parse(*p.ovidraSeed)) {
      entry.ovidraSeed = p.ovidraSeed;
      entry.ovidraSig = p.ovidraSig;
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

// Brings roster and peers in line with a new list. The order matters: changes are applied first,
// so that the proofs, the copied names and the replayed envelopes find the peers that were just
// started. An empty list is ignored, as it would make everyone look missing.
void EngineSession::on_presence(const std::vector<proto::Participant>& participants) {
  if (participants.empty()) return;
  for (const auto& id : absent_challenge_senders(door_challenges_pending_, participants)) end_pending_door_challenge(id);

  const SessionTime t = now();
  PresenceReading reading = read_presence_participants(participants, identity_.participant_id,
                                                       *context_->identity_handles.room_keys, context_->contact_chat);
  if (reading.unreadable > 0) (*context_->counters)[0].fetch_add(reading.unreadable);
  proto::Participant own;
  own.id = identity_.participant_id;
  own.displayName = own_name_;
  own.isMuted = own_muted_;
  own.isCameraEnabled = own_camera_;
  // The reader skips the own row, so the own entry is put in from local state and does not depend
  // on what the server lists.
  reading.entries.insert(reading.entries.begin(), std::move(own));

  auto result = roster_.reconcile(t, reading.entries);
  reconcile_roster(std::move(result.changes), t);
  end_closed_leavers(t);

  // An identity added or replaced mid-call is proven again.
  std::vector<std::string> listed;
  // The ids are copied first because a proof check can write to roster entries while this loop is
  // still going.
  for (const auto& e : roster_.entries()) listed.push_back(e.id);
  for (const auto& id : listed) check_ovidra_proof(id);

  // start_peer makes entries without a name or media flags, so this copy also gives newcomers
  // theirs.
  for (const auto& e : roster_.entries()) {
    auto it = peers_.find(e.id);
    if (it == peers_.end()) continue;
    it->second.display_name = e.display_name;
    it->second.muted = e.muted;
    it->second.camera = e.camera;
  }
  if (!held_envelopes_.empty()) replay_held_envelopes();
  dirty_ = true;
}

void EngineSession::reconcile_roster(std::vector<session::RosterChange> actions, SessionTime now) {
  using session::RosterChangeKind;
  for (const auto& a : actions) {
    // The own entry is in the roster but must not get a link.
    if (a.id == identity_.participant_id) continue;
    // Strikes live as long as the roster entry.
    if (a.kind != RosterChangeKind::Updated) strikes_.erase(a.id);
    switch (a.kind) {
      case RosterChangeKind::Updated: dirty_ = true; break;
      case RosterChangeKind::Joined: peer_joined(a.id); break;
      case RosterChangeKind::Left: peer_left(a.id, now); break;
    }
  }
}

// An unknown participant gets a link, a departing one is kept as it is, and one whose link is gone
// gets a new entry. A peer that is still linked and not departing is left alone, so a repeated
// join does not cut its connection.
void EngineSession::peer_joined(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    start_peer(id);
    return;
  }
  PeerEntry& p = it->second;
  if (p.departing_since) {
    p.departing_since.reset();
    QEV_DEBUG(kTarget).text("peer", id).msg("a departing peer is listed again");
    // The Verified report wrote the key to the roster entry of that time. For the entry listed now
    // it is set again from the pinned key, without a new handshake.
    if (p.description_verified)
      if (const crypto::PublicKeyHandle* key = identity_.key_pins.find(id)) set_verified_key(id, std::string(key->view()));
    dirty_ = true;
    return;
  }
  if (p.link_gone) start_peer(id);
}

// Builds the entry, then puts it in the map, replacing one whose link is gone. Reports the new
// link queues meanwhile are read in a later turn, when the entry is in place.
void EngineSession::start_peer(const std::string& id) {
  PeerEntry entry;
  // A new number for each start lets on_peer_event tell this link's reports from those of the link
  // it replaces.
  entry.incarnation = next_incarnation_++;
  if (peer_links_) {
    StartedLink started = peer_links_->start(context_, id, entry.incarnation, peer_events_tx_);
    entry.link = std::move(started.link);
    entry.task = std::move(started.task);
  }
  // A replaced entry's pending items go without events: its link had ended.
  auto [it, inserted] = peers_.try_emplace(id);
  // Wiped before the assignment below overwrites the old entry.
  if (!inserted && it->second.pending_door_request) it->second.pending_door_request->wipe();
  it->second = std::move(entry);

  // A challenge kept from before this start is closed with an event, so the application does not
  // go on showing it.
  if (auto c = door_challenges_pending_.find(id); c != door_challenges_pending_.end()) {
    push_event(ev::DoorChallengeClosed{id, c->second.number});
    door_challenges_pending_.erase(c);
  }
  // A newcomer proves its Ovidra identity again and is asked into an own consent round.
  ovidra_.entry_made(id, ovidra_peers_);
  // From here on the entry is in the map. The consent round needs that, because consent_peers_
  // looks peers up there.
  modules_peer_notice(PeerNotice{id, notice::Joined{}});
  recording_.participant_joined(now(), id, consent_peers_);
  take_round_outputs();
  dirty_ = true;
}

void EngineSession::peer_left(const std::string& id, SessionTime now) {
  end_door_request(id);
  end_door_challenge(id);
  auto it = peers_.find(id);
  if (it == peers_.end()) {
    recording_peer_left(id, now);
    take_round_outputs();
    return;
  }
  PeerEntry& p = it->second;
  // Media can outlive a gap in the server's list, so a healthy peer is just marked. It is removed
  // once on_peer_event finds it unhealthy, or kept for good when peer_joined clears the mark.
  if (p.healthy()) {
    p.departing_since = now;
    if (p.interruptions != UINT64_MAX) ++p.interruptions;
    QEV_INFO(kTarget).text("peer", id).msg("the server no longer lists a peer with healthy media: keeping it");
    dirty_ = true;
    return;
  }
  remove_peer(id, now);
}

// Tells the consent round first, while consent_peers_ can still find the peer. A call for an id
// that is already removed ends after that step.
void EngineSession::remove_peer(const std::string& id, std::optional<SessionTime> at) {
  recording_peer_left(id, at);
  take_round_outputs();
  auto it = peers_.find(id);
  if (it == peers_.end()) return;
  // Moved out before the erase, so link, task and pending request are still at hand once the map
  // no longer lists the peer.
  PeerEntry entry = std::move(it->second);
  peers_.erase(it);
  if (entry.link) entry.link->post(peer_cmd::ClosePeerLink{});
  if (entry.task) {
    // Finished tasks are cleared out whenever one is added, so the list does not grow with peers
    // that come and go. end waits for the rest.
    std::erase_if(link_tasks_, [](const TaskHandle& t) { return t.finished(); });
    link_tasks_.push_back(std::move(*entry.task));
  }
  if (id != identity_.participant_id) local_status_.per_peer.erase(id);
  if (entry.pending_door_request) entry.pending_door_request->wipe();
  dirty_ = true;
  // Sent last, when a lookup during the notice no longer finds the peer.
  modules_peer_notice(PeerNotice{id, notice::PeerLeft{}});
}

// Does nothing without a pending request, so several closing reports in a row give one
// DoorOfferFailed. The event is built before the reset because it takes the id from the request.
void EngineSession::end_door_request(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end() || !it->second.pending_door_request) return;
  auto& request = it->second.pending_door_request;
  request->wipe();
  push_event(ev::DoorOfferFailed{id, request->id});
  request.reset();
}

// Handles the challenge stored in the peer's entry. Those in door_challenges_pending_ are
// separate, and start_peer closes them itself.
void EngineSession::end_door_challenge(const std::string& id) {
  auto it = peers_.find(id);
  if (it == peers_.end() || !it->second.pending_door_challenge) return;
  auto& challenge = it->second.pending_door_challenge;
  push_event(ev::DoorChallengeClosed{id, challenge->number});
  challenge.reset();
}

}  // namespace qev::engine::impl
