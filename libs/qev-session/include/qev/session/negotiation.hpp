#pragma once
// Perfect negotiation with one fixed offerer per pair of participants: who
// makes offers, what happens when offers collide, when a description may be
// applied, which remote candidates are applied at once and which wait, and
// when a renegotiation or an ICE restart is due. One record per peer link;
// every operation returns the actions for the link, in order.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qev/proto/envelope.hpp"
#include "qev/session/peer_action.hpp"
#include "qev/session/recovery.hpp"
#include "qev/session/session_time.hpp"

namespace qev::session {

enum class OfferState : std::uint8_t {
  None = 0,         // no exchange open
  LocalOffer = 1,   // a local offer awaits its answer
  RemoteOffer = 2,  // a remote offer is being answered
};

// Counts and flags gathered by the peer link for the media check.
struct MediaCheck {
  std::uint64_t count_a = 0;
  std::uint64_t count_b = 0;
  bool flag_a = false;
  bool flag_b = false;
};

inline constexpr std::uint64_t kCandidateQueueBound = 128;

// True when `local` gives way on collisions: its id is not smaller than the
// remote one, bytewise with a shorter prefix first.
bool is_polite(std::string_view local_id, std::string_view remote_id);

// The distinct ICE user fragments of a description as "a=ice-ufrag:" lines,
// one per value in ascending byte order, each ended by a line feed.
std::string ufrag_lines(std::string_view description);

struct Negotiation {
  Recovery recovery;
  std::string peer;
  std::deque<proto::IceCandidate> queued_candidates;
  std::uint64_t queue_bound = kCandidateQueueBound;
  std::optional<std::string> remote_ufrags;
  std::uint64_t dropped_candidates = 0;
  bool polite = false;
  bool making_offer = false;
  bool pending_renegotiation = false;
  bool pending_restart = false;
  bool ignore_offer = false;
  bool held_remote_offer = false;
  bool first_offer_made = false;
  bool started = false;
  bool renegotiation_requested = false;
  bool has_local_description = false;
  OfferState offer_state = OfferState::None;

  static Negotiation create(SessionTime now, std::string_view local_id, std::string_view remote_id);

  PeerActions first_offer();
  PeerActions on_negotiation_needed();
  PeerActions on_renegotiation_request();
  PeerActions on_remote_offer();
  PeerActions on_remote_answer();
  PeerActions queue_remote_candidate(proto::IceCandidate candidate);
  PeerActions on_local_offer(SessionTime now);
  PeerActions on_offer_failed();
  PeerActions on_local_answer(SessionTime now);
  // `ufrags` is ufrag_lines of the applied description.
  PeerActions on_remote_applied(SessionTime now, bool is_answer, std::string_view ufrags);
  PeerActions after_settled();
  PeerActions reset_for_rebuild();
  PeerActions apply_inputs(const std::vector<RecoveryStep>& steps);
  PeerActions on_media_check(std::uint64_t generation, const MediaCheck& check);

 private:
  void offer_step(PeerActions& out);
  void start_offer(PeerActions& out, bool ice_restart);
};

}  // namespace qev::session
