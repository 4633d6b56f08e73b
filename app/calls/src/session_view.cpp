/*
 * Translates the engine's view of a session into the snapshot shown to the user.
 * apply_session_view does this within a single state update: apply_to_snapshot first rebuilds the
 * join state, own data, roster and peer errors, then the door and contact flags are laid over that
 * result. The order matters, since the flags depend on the new join state and on the roster
 * entries just built.
 */
#include "qev/app/calls/session_view.hpp"

#include <algorithm>

#include "qev/app/calls/failures.hpp"

namespace qev::app::calls {

using forms::ConnectionKind;
using forms::JoinState;
using forms::ParticipantState;
using forms::SignalingStatus;

namespace {

// The signaling phase that counts as joined. Phase 5 is also shown as connected, but it neither
// sets InCall nor enables door offers.
constexpr std::uint8_t kJoinedPhase = 3;

ParticipantState shown_state(const engine::ParticipantView& p) {
  switch (p.link_state) {
    case 1:
      // An established link is shown as connected only after the participant is verified; until
      // then it still reads as connecting.
      return p.verified ? ParticipantState::Connected : ParticipantState::Connecting;
    case 2:
      return ParticipantState::Reconnecting;
    case 3:
      return ParticipantState::Failed;
    default:
      return ParticipantState::Connecting;
  }
}

std::optional<forms::LinkQuality> shown_quality(std::uint8_t q) {
  switch (q) {
    case 0:
      return forms::LinkQuality::Good;
    case 1:
      return forms::LinkQuality::Fair;
    case 2:
      return forms::LinkQuality::Poor;
    default:
      return std::nullopt;
  }
}

ConnectionKind shown_connection(engine::ConnectionSummary c) {
  switch (c) {
    case engine::ConnectionSummary::Direct:
      return ConnectionKind::PrivateP2P;
    case engine::ConnectionSummary::Connecting:
      return ConnectionKind::Connecting;
    case engine::ConnectionSummary::Relayed:
      return ConnectionKind::RelayEncrypted;
    case engine::ConnectionSummary::Offline:
      return ConnectionKind::Offline;
  }
  // Reached only by a value outside the named enumerators.
  return ConnectionKind::Offline;
}

SignalingStatus shown_signaling(std::uint8_t phase) {
  switch (phase) {
    case 2:
      return SignalingStatus::Reconnecting;
    case 3:
    case 5:
      return SignalingStatus::Connected;
    default:
      return SignalingStatus::Offline;
  }
}

bool arrived(const engine::ParticipantView& p) {
  return p.verified && p.control_open;
}

bool live_request(const std::map<std::string, DoorLinkRequest>& requests, const std::string& id,
                  Clock::time_point now) {
  auto it = requests.find(id);
  // A request is already over at the exact moment of its deadline.
  return it != requests.end() && it->second.deadline > now;
}

}  // namespace

std::uint8_t colour_of(std::string_view participant_id) {
  unsigned sum = 0;
  // Adds up the bytes of the id, so the same id gets the same colour in the roster and for
  // oneself. For "ab" the sum is 97 + 98 = 195, and 195 % 4 gives colour 3. The wrap at 256 does
  // not alter the result, as 256 is a multiple of 4.
  for (unsigned char c : participant_id) sum = (sum + c) % 256;
  return static_cast<std::uint8_t>(sum % 4);
}

std::vector<forms::ParticipantSnapshot> roster_records(
    std::span<const engine::ParticipantView> participants,
    const std::optional<std::string>& sharer) {
  std::vector<forms::ParticipantSnapshot> out;
  out.reserve(participants.size());
  for (const auto& p : participants) {
    forms::ParticipantSnapshot r;
    r.id = p.id;
    r.name = p.name;
    r.ovidra_seed = p.ovidra_identity;
    // apply_session_view later overwrites this flag from its own contact data.
    r.contact_available = p.door_challenge.has_value() && !p.contact_known;
    r.verified_contact = p.contact_known;
    r.muted = p.muted;
    r.camera = p.camera;
    r.speaking = p.speaking;
    r.relay = p.link_detail == 1;
    r.sharing = sharer && *sharer == p.id;
    r.state = shown_state(p);
    r.quality = shown_quality(p.quality);
    r.colour = colour_of(p.id);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<forms::ReactionItem> reaction_items(std::span<const engine::ReactionView> reactions) {
  std::vector<forms::ReactionItem> out;
  out.reserve(reactions.size());
  for (const auto& r : reactions) out.push_back({r.id, r.sender, r.emoji});
  return out;
}

void apply_to_snapshot(state::AppSnapshot& s, const engine::SessionView& view,
                       const std::optional<std::string>& awaited_identity) {
  // join
  if (!view.participants.empty()) {
    // With an awaited identity, only an arrived participant whose card carries it ends the
    // waiting; without one, the first arrival of anybody does.
    const bool here =
        std::any_of(view.participants.begin(), view.participants.end(), [&](const auto& p) {
          if (!arrived(p)) return false;
          return !awaited_identity || (p.card_contact && *p.card_contact == *awaited_identity);
        });
    if (here) s.join.waiting_for.reset();
    // Any participant in the view is enough for InCall, even one not yet verified. With no
    // participants and a phase other than kJoinedPhase, the join state and its error stay as they
    // were.
    s.join.state = JoinState::InCall;
    s.join.error.reset();
    s.join.error_code.reset();
  } else if (view.signaling_view == kJoinedPhase) {
    s.join.state = JoinState::InCall;
    s.join.error.reset();
    s.join.error_code.reset();
  }
  s.status.connection = shown_connection(view.connection);
  s.signaling.state = shown_signaling(view.signaling_view);
  s.signaling.attempt = view.signaling_attempt;
  // Has to run before me.id is overwritten below: a changed own id closes the open reactions.
  if (view.own_id != s.me.id) s.reactions.open = false;
  s.reactions.items = reaction_items(view.reactions);

  s.me.id = view.own_id;
  s.me.name = view.own_name;
  s.me.colour = colour_of(view.own_id);
  s.me.muted = view.muted;
  s.me.camera = view.camera;
  s.me.speaking = view.speaking;
  s.me.speaking_while_muted = view.muted_speaking_hint != 0 && view.muted;
  s.me.ovidra_seed = view.own_ovidra_identity;

  s.roster = roster_records(view.participants, s.share.sharer);

  // Rebuilt from the current faults, so a reason disappears once its participant recovers or
  // leaves. Faults without a reason kind add nothing.
  s.status.reasons.clear();
  for (const auto& p : view.participants)
    if (auto kind = peer_reason_kind(p.fault)) s.status.reasons.push_back({p.id, *kind});

  // Only entries of class Peer are replaced and other errors survive. Without the removal, each
  // new view would add the same faults again. A fault of 255 produces no entry.
  std::erase_if(s.errors, [](const forms::ErrorEntry& e) {
    return e.error_class == forms::ErrorClass::Peer;
  });
  for (const auto& p : view.participants)
    if (p.fault != 255) s.errors.push_back(peer_error_entry(p.id, p.fault));
}

state::AppSnapshot apply_session_view(state::AppState& state, const ViewContext& c) {
  return state.update([&](state::AppSnapshot& s) {
    apply_to_snapshot(s, c.view, c.awaited_identity);
    // Created once when absent; an existing consent state is left as it is.
    if (!s.recording_consent) s.recording_consent = forms::RecordingConsentSnapshot{};
    const bool in_call = s.join.state == JoinState::InCall;
    // Outside a call the three challenge flags are forced to false, whatever join_flags still
    // holds.
    s.join.door_challenge_pending = in_call && c.join_flags.pending;
    s.join.door_challenge_responding = in_call && c.join_flags.responding;
    s.join.door_challenge_failed = in_call && c.join_flags.failed;
    const bool joined = c.view.signaling_view == kJoinedPhase;
    for (auto& r : s.roster) {
      auto it = c.contacts.peers.find(r.id);
      // A participant without a contact entry gets a null pointer, which turns off
      // contact_available and door_offer_requestable.
      const PeerContact* p = it == c.contacts.peers.end() ? nullptr : &it->second;
      const bool connected_here = joined && r.state == ParticipantState::Connected;
      r.contact_available = p && p->door_link && !p->stored;
      // Incoming requests are shown regardless of the link state, while both offer flags also need
      // a joined session and a connected participant.
      r.door_challenge_pending = live_request(c.contacts.incoming, r.id, c.now);
      r.door_offer_pending = connected_here && live_request(c.contacts.outgoing, r.id, c.now);
      // Uses the pending flag set just above, so no second offer can be requested while one is
      // live. Once a door link exists this turns false, and contact_available becomes true for a
      // contact not yet stored.
      r.door_offer_requestable = connected_here && !r.door_offer_pending && p && p->identity &&
                                 !p->door_link && !p->stored;
    }
  });
}

}  // namespace qev::app::calls
