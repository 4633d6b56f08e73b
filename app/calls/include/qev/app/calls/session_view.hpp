#pragma once
// A session's view of the call in the snapshot: `join`, `status`,
// `signaling`, `me`, `roster`, `reactions` `items` and the peer entries of
// `errors`, then what only the call service knows (the waiting-door
// challenge flags and the contact and door-link flags of each participant).
//
// How the session's view reads here:
//   signaling phase   = `signaling_view` (0, 1 offline; 2 connecting, shown
//                       as reconnecting; 3 connected, the joined phase)
//   connection kind   = `connection` (0 direct, 1 connecting, 2 relayed, else none)
//   speaking while muted = `muted_speaking_hint` set
// and of a participant:
//   raw state         = `link_state` (0 connecting, 1 connected, 2 reconnecting, 3 failed)
//   link connected    = `verified` (the link's key is verified: media may flow)
//   ready             = `control_open` (its control channel is open)
//   relay             = `link_detail` 1 (the relayed path)
//   contact binding   = `door_challenge` (identity and code)
//   contact identity  = `card_contact`
//   verified contact  = `contact_known`
//   Ovidra seed       = `ovidra_identity`
//   gone              = `departing`
//   failure code      = `fault` (255 none)
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qev/app/calls/peer_contacts.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/engine/events.hpp"

namespace qev::app::calls {

// The colour number of a participant: the byte sum of its id modulo 4.
std::uint8_t colour_of(std::string_view participant_id);

// The roster records of the view's participants; `sharer` marks the one sharing.
std::vector<forms::ParticipantSnapshot> roster_records(
    std::span<const engine::ParticipantView> participants,
    const std::optional<std::string>& sharer);
std::vector<forms::ReactionItem> reaction_items(std::span<const engine::ReactionView> reactions);

// Everything the view itself decides, on a snapshot.
void apply_to_snapshot(state::AppSnapshot& snapshot, const engine::SessionView& view,
                       const std::optional<std::string>& awaited_identity);

// The waiting-door challenge flags the event pump keeps.
struct JoinFlags {
  bool pending = false;
  bool responding = false;
  bool failed = false;
};

// What the call service adds to the view.
struct ViewContext {
  const engine::SessionView& view;
  const std::optional<std::string>& awaited_identity;
  const PeerContacts& contacts;
  JoinFlags join_flags;
  Clock::time_point now;
};

// The view and the call service's flags in one snapshot update.
state::AppSnapshot apply_session_view(state::AppState& state, const ViewContext& context);

}  // namespace qev::app::calls
