/*
 * Turns session state into the events and snapshots that go out through events_tx_. flush_events
 * sends the queued events first and then, if dirty_ is set, one StateView from build_view, however
 * many changes set the flag. build_view only reads: it joins the roster, peers_, the contact book
 * and local_status_, whose per_peer times are updated for the own id by LocalStatus::pack. Code
 * that changes something visible must set dirty_, or the change stays unseen until something else
 * sets it.
 */
#include <algorithm>

#include "session.hpp"

namespace qev::engine::impl {

LocalStatus::Packed LocalStatus::pack(std::string_view own_id, SessionTime now) {
  const bool effective = speaking && !muted && !customizing;
  const std::size_t before = per_peer.size();
  const std::string own(own_id);
  // try_emplace keeps the time of an entry already there, so the value marks when speech began,
  // not the latest call. Muting or customizing erases it, and speaking again starts a new time.
  if (effective)
    per_peer.try_emplace(own, now);
  else
    per_peer.erase(own);
  Packed p;
  p.raw = speaking;
  p.count_changed = per_peer.size() != before;
  // status is set only on a change, and on the very first call, even for silence. Speaking false,
  // true, true gives 0, 1 and then no status.
  if (!last_effective || *last_effective != effective) {
    last_effective = effective;
    p.status = effective ? 1 : 0;
  }
  return p;
}

void EngineSession::flush_events() {
  std::vector<SessionEvent> out = std::move(events_);
  // A moved-from vector has no guaranteed content, so it is cleared before new events are queued.
  events_.clear();
  for (auto& e : out) static_cast<void>(events_tx_.push(std::move(e)));
  if (!dirty_) return;
  dirty_ = false;
  // Raised before build_view, which copies the number into the view.
  ++roster_revision_;
  static_cast<void>(events_tx_.push(ev::StateView{std::make_shared<const SessionView>(build_view())}));
}

SessionView EngineSession::build_view() const {
  SessionView v;
  v.reactions = reactions_.items();
  if (first_connect_pending_ && signaling_view_ <= 1) v.waiting = {0, 1};
  v.signaling_attempt = signaling_attempt_;
  v.signaling_view = signaling_view_;
  v.own_id = roster_.own_id();
  v.own_name = own_name_;
  v.own_ovidra_identity = identity_.ovidra_identity;
  v.muted = own_muted_;
  v.camera = own_camera_;
  v.speaking = local_status_.speaking && !local_status_.muted && !local_status_.customizing;
  v.muted_speaking_hint = muted_speaking_hint_;

  auto peer_of = [&](const std::string& id) -> const PeerEntry* {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : &it->second;
  };
  auto fill_from_peer = [&](ParticipantView& pv, const PeerEntry* p) {
    // Set before the null check, so a listed participant without a peer entry can still show as
    // speaking.
    pv.speaking = local_status_.per_peer.contains(pv.id);
    if (!p) return;
    pv.control_open = p->ctl_open;
    pv.incompatible = p->incompatible;
    pv.quality = p->quality;
    pv.fault = p->fault;
    pv.link_state = p->link_state;
    pv.link_detail = p->link_detail;
    pv.verified = p->description_verified;
  };
  // The identity the peer bound in this call, the card it showed for that
  // identity, and the name the contact book keeps for it.
  auto fill_contact = [&](ParticipantView& pv, const PeerEntry* p) {
    if (!p || !p->door_ready() || !p->bound_key) return;
    pv.card_contact = *p->bound_key;
    // A card for another key than the bound one is left out of the view.
    if (p->contact_card && p->contact_card->key == *p->bound_key)
      pv.door_challenge = std::pair(p->contact_card->key, p->contact_card->code);
    auto known = std::find_if(contact_book_.begin(), contact_book_.end(),
                              [&](const auto& entry) { return entry.first == *p->bound_key; });
    if (known == contact_book_.end()) return;
    pv.contact_known = true;
    // Overrides the name set earlier, so fill_contact must run after pv.name is assigned; an empty
    // name in the book keeps the earlier one.
    if (!known->second.empty()) pv.name = known->second;
  };
  // Listed participants go in first and in roster order, so the first entries of v.participants
  // match the roster one to one. The connection summary below relies on this.
  for (const auto& e : roster_.entries()) {
    ParticipantView pv;
    pv.id = e.id;
    pv.name = e.display_name;
    pv.muted = e.muted;
    pv.camera = e.camera;
    pv.ovidra_identity = e.identity_note;
    fill_from_peer(pv, peer_of(e.id));
    fill_contact(pv, peer_of(e.id));
    v.any_established = v.any_established || pv.link_state == 1;
    v.participants.push_back(std::move(pv));
  }
  // Peers that are no longer listed follow, described from their own entry. They do not count
  // towards any_established.
  for (const auto& [id, p] : peers_) {
    if (roster_.entries().end() !=
        std::find_if(roster_.entries().begin(), roster_.entries().end(), [&](const auto& e) { return e.id == id; }))
      continue;
    ParticipantView pv;
    pv.id = id;
    pv.name = p.display_name;
    pv.muted = p.muted;
    pv.camera = p.camera;
    pv.departing = p.departing_since.has_value();
    fill_from_peer(pv, &p);
    fill_contact(pv, &p);
    v.participants.push_back(std::move(pv));
  }

  // The largest value wins; the first in id order wins a tie.
  const std::pair<const std::string, SessionTime>* speaker = nullptr;
  for (const auto& entry : local_status_.per_peer)
    if (!speaker || entry.second > speaker->second) speaker = &entry;
  if (speaker) v.active_speaker = speaker->first;

  v.revision = roster_revision_;
  v.pinned_keys = identity_.key_pins.size();
  // The counters are loaded one by one, so together they need not show a single moment.
  for (std::size_t i = 0; i < kCounterCount; ++i) v.counters[i] = (*context_->counters)[i].load();

  if (!first_connect_pending_) {
    v.connection = ConnectionSummary::Offline;
  } else if (roster_.entries().empty()) {
    v.connection = signaling_view_ == 3   ? ConnectionSummary::Direct
                   : signaling_view_ == 2 ? ConnectionSummary::Connecting
                                          : ConnectionSummary::Offline;
  } else {
    const auto& parts = v.participants;
    // Only listed participants are judged: with two listed and one departing, indexes 0 and 1 are
    // read. One that is not linked or not verified makes the whole call Connecting, even if
    // another is relayed; Relayed needs all of them established and at least one with link_detail
    // 1.
    const std::size_t n = roster_.entries().size();
    bool connecting = false, relayed = false;
    for (std::size_t i = 0; i < n; ++i) {
      connecting = connecting || parts[i].link_state != 1 || !parts[i].verified;
      relayed = relayed || parts[i].link_detail == 1;
    }
    v.connection = connecting ? ConnectionSummary::Connecting
                   : relayed  ? ConnectionSummary::Relayed
                              : ConnectionSummary::Direct;
  }
  v.turn_issue = turn_issue_;
  return v;
}

}  // namespace qev::engine::impl
