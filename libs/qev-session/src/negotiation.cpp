/*
 * Turns signalling events for one peer into ordered lists of actions for the caller to carry out,
 * changing only its own state. One side is polite: it asks for renegotiation and gives way when
 * offers collide, while the other side starts the offers and drops a colliding one. making_offer
 * covers the span from requesting an offer until on_local_offer() or on_offer_failed(), and
 * offer_state covers the exchange after that. Steps from the recovery ladder enter through
 * apply_inputs().
 */
#include "qev/session/negotiation.hpp"

#include <set>
#include <utility>

#include "candidates.hpp"
#include "qev/log/log.hpp"
#include "tavro/support/text.hpp"

namespace qev::session {
namespace {

constexpr std::string_view kNegotiationLog = "qev_session::negotiation";
constexpr std::string_view kUfragPrefix = "a=ice-ufrag:";

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Folds only A to Z, so the result does not depend on the locale and other bytes must match
    // exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Length of the line terminator at `pos`, 0 when there is none: LF, CR, VT,
// FF, NEL (U+0085), LS (U+2028), PS (U+2029).
std::size_t terminator_at(std::string_view text, std::size_t pos) {
  // Plain char may be signed, in which case a comparison with 0xC2 or 0xE2 would never match.
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x85)
    return 2;
  if (c == 0xE2 && pos + 2 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(text[pos + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string_view text(DropReason reason) {
  switch (reason) {
    case DropReason::Glare: return "Glare";
    case DropReason::NoOfferPending: return "NoOfferPending";
    case DropReason::IgnoredOffer: return "IgnoredOffer";
  }
  return "Unknown";
}

std::string_view kind_name(const PeerAction& action) {
  // kind() indexes this table, and the assertion below checks only the number of names, so a new
  // action needs its name at the matching position.
  static constexpr std::string_view kNames[] = {
      "CreateConnection", "MakeOffer",          "SendDescription",      "Rollback",
      "ApplyRemoteOffer", "ApplyRemoteAnswer",  "MakeAnswer",           "AddRemoteCandidates",
      "HoldRemoteOffer",  "ReplayRemoteOffer",  "DropRemoteOffer",      "DropRemoteAnswer",
      "DropRemoteCandidate", "RequestRenegotiation", "ApplySenderEncodings", "Rebuild",
      "ReportRebuilt",    "ReportHealth",       "CheckMedia",           "MediaNoticeA",
      "MediaNoticeB",     "Fail"};
  static_assert(std::size(kNames) == std::variant_size_v<PeerAction::Value>);
  return kNames[action.kind()];
}

// Two different ids give opposite answers on the two sides, so exactly one side is polite: "b" is
// polite towards "a", and "ab" towards "a". Equal ids would make both sides polite.
bool is_polite(std::string_view local_id, std::string_view remote_id) {
  // std::string_view compares bytes as unsigned, a shorter prefix first.
  return local_id >= remote_id;
}

// Collects the distinct ufrag values of a description in sorted order, one normalized line each,
// so repeated values and the order of media sections do not change the result. Two sections that
// both carry "x" yield a single line. The string is later kept as remote_ufrags and matched
// against candidates.
std::string ufrag_lines(std::string_view description) {
  std::set<std::string> values;
  auto take = [&](std::string_view line) {
    // A line with nothing after the prefix is skipped, as is the empty line that the LF of a CRLF
    // pair leaves behind.
    if (line.size() > kUfragPrefix.size() && starts_with_ascii_ci(line, kUfragPrefix))
      values.emplace(tavro::support::trim_white_space(line.substr(kUfragPrefix.size())));
  };
  std::size_t start = 0;
  for (std::size_t pos = 0; pos < description.size();) {
    if (const std::size_t n = terminator_at(description, pos)) {
      take(description.substr(start, pos - start));
      pos += n;
      start = pos;
    } else {
      ++pos;
    }
  }
  // The last line may lack a terminator, so the remainder is taken separately.
  take(description.substr(start));
  std::string out;
  for (const std::string& v : values) {
    out += kUfragPrefix;
    out += v;
    out += '\n';
  }
  return out;
}

Negotiation Negotiation::create(SessionTime now, std::string_view local_id,
                                std::string_view remote_id) {
  Negotiation n;
  n.polite = is_polite(local_id, remote_id);
  // The impolite side is the offerer, so recovery there issues restarts while the polite side
  // defers them.
  n.recovery = Recovery::create(now, !n.polite);
  n.peer = std::string(remote_id);
  return n;
}

// Callers check first that no exchange is under way. The new offer also serves whatever was
// waiting, which is why both pending flags are cleared.
void Negotiation::start_offer(PeerActions& out, bool ice_restart) {
  pending_restart = false;
  making_offer = true;
  pending_renegotiation = false;
  out.push_back(PeerAction::MakeOffer{ice_restart});
}

void Negotiation::offer_step(PeerActions& out) {
  if (offer_state != OfferState::None || making_offer) {
    // Several requests made while busy collapse into this one flag, which after_settled() turns
    // into a single offer.
    pending_renegotiation = true;
    return;
  }
  start_offer(out, false);
}

PeerActions Negotiation::first_offer() {
  PeerActions out;
  // The polite side only creates its connection and then waits for the remote offer. A repeated
  // call on either side yields no actions.
  if (polite || first_offer_made) {
    if (started) return out;
    started = true;
    out.push_back(PeerAction::CreateConnection{});
    return out;
  }
  first_offer_made = true;
  started = true;
  QEV_DEBUG(kNegotiationLog).text("peer", peer).msg("first offer");
  // The connection has to exist before an offer can be made on it, so this action goes first.
  out.push_back(PeerAction::CreateConnection{});
  offer_step(out);
  return out;
}

PeerActions Negotiation::on_negotiation_needed() {
  PeerActions out;
  // Until a local or remote description exists the event is ignored, because the opening offer
  // comes from first_offer().
  if (!has_local_description && !remote_ufrags) return out;
  if (polite) {
    // One request stays outstanding until on_remote_offer() clears the flag, so a burst of events
    // sends one request.
    if (renegotiation_requested) return out;
    renegotiation_requested = true;
    out.push_back(PeerAction::RequestRenegotiation{});
    return out;
  }
  offer_step(out);
  return out;
}

PeerActions Negotiation::on_renegotiation_request() {
  PeerActions out;
  if (!polite) offer_step(out);
  return out;
}

PeerActions Negotiation::on_remote_offer() {
  renegotiation_requested = false;
  if (polite) {
    if (offer_state != OfferState::None) {
      ignore_offer = false;
      // The rollback comes first so that the open exchange is gone when the remote offer is
      // applied.
      return {PeerAction::Rollback{}, PeerAction::ApplyRemoteOffer{}};
    }
    // The local offer is still being created, so there is nothing to roll back yet. The remote
    // offer is held and replayed once creation succeeds or fails; after success it finds
    // LocalOffer and takes the rollback path above.
    if (making_offer) {
      held_remote_offer = true;
      return {PeerAction::HoldRemoteOffer{}};
    }
    ignore_offer = false;
    return {PeerAction::ApplyRemoteOffer{}};
  }
  if (making_offer || offer_state != OfferState::None) {
    // The flag outlives this call so that queue_remote_candidate() can discard candidates
    // belonging to the dropped offer.
    ignore_offer = true;
    QEV_DEBUG(kNegotiationLog).text("peer", peer).msg("colliding offer ignored");
    return {PeerAction::DropRemoteOffer{DropReason::Glare}};
  }
  ignore_offer = false;
  return {PeerAction::ApplyRemoteOffer{}};
}

PeerActions Negotiation::on_remote_answer() {
  // Once an answer has been applied offer_state is None, so a duplicate or late one is dropped
  // below.
  if (offer_state == OfferState::LocalOffer) return {PeerAction::ApplyRemoteAnswer{}};
  return {PeerAction::DropRemoteAnswer{DropReason::NoOfferPending}};
}

PeerActions Negotiation::queue_remote_candidate(proto::IceCandidate candidate) {
  // Without a ufrag a candidate cannot be tied to a description, so while an offer is being
  // ignored it is taken to belong to that offer. One with a ufrag goes on to be matched or queued.
  if (ignore_offer && !impl::candidate_has_ufrag(candidate.sdp))
    return {PeerAction::DropRemoteCandidate{DropReason::IgnoredOffer}};
  if (remote_ufrags && impl::candidate_matches(candidate.sdp, *remote_ufrags)) {
    PeerActions out;
    out.push_back(PeerAction::AddRemoteCandidates{{std::move(candidate)}});
    return out;
  }
  // The description this candidate belongs to may still be on its way; on_remote_applied() looks
  // through the queue again.
  queued_candidates.push_back(std::move(candidate));
  if (queued_candidates.size() > queue_bound) {
    queued_candidates.pop_front();
    ++dropped_candidates;
    QEV_DEBUG(kNegotiationLog)
        .text("peer", peer)
        .u64("queued", queued_candidates.size())
        .msg("candidate queue full, oldest dropped");
  }
  return {};
}

PeerActions Negotiation::on_local_offer(SessionTime now) {
  making_offer = false;
  has_local_description = true;
  offer_state = OfferState::LocalOffer;
  recovery.arm_unless_armed(now, kRecoveryGrace);
  PeerActions out{PeerAction::SendDescription{proto::DescriptionKind::Offer}};
  // The replay follows SendDescription, so the local offer goes out before the held one is
  // handled.
  if (std::exchange(held_remote_offer, false)) out.push_back(PeerAction::ReplayRemoteOffer{});
  return out;
}

PeerActions Negotiation::on_offer_failed() {
  making_offer = false;
  PeerActions out{PeerAction::Fail{kFailOfferCreation}};
  if (std::exchange(held_remote_offer, false)) out.push_back(PeerAction::ReplayRemoteOffer{});
  return out;
}

PeerActions Negotiation::on_local_answer(SessionTime now) {
  has_local_description = true;
  offer_state = OfferState::None;
  recovery.arm_unless_armed(now, kRecoveryGrace);
  PeerActions out{PeerAction::SendDescription{proto::DescriptionKind::Answer}};
  // The settled actions come after the answer, so a follow-up offer cannot overtake it.
  for (PeerAction& a : after_settled()) out.push_back(std::move(a));
  return out;
}

PeerActions Negotiation::after_settled() {
  PeerActions out{PeerAction::ApplySenderEncodings{}};
  // pending_restart is read and cleared before start_offer() runs, so an ICE restart put off
  // during an exchange still reaches the new MakeOffer.
  if (!polite && pending_renegotiation && !making_offer && offer_state == OfferState::None)
    start_offer(out, std::exchange(pending_restart, false));
  return out;
}

// Runs after a remote description has been applied. Queued candidates that match its ufrags are
// released in arrival order and the others keep waiting, since they may belong to a later
// description. An answer settles the exchange, while an offer leaves it open until
// on_local_answer().
PeerActions Negotiation::on_remote_applied(SessionTime now, bool is_answer,
                                           std::string_view ufrags) {
  std::vector<proto::IceCandidate> matching;
  std::deque<proto::IceCandidate> waiting;
  for (proto::IceCandidate& c : queued_candidates) {
    if (impl::candidate_matches(c.sdp, ufrags)) matching.push_back(std::move(c));
    else waiting.push_back(std::move(c));
  }
  while (waiting.size() > queue_bound) waiting.pop_front();
  queued_candidates = std::move(waiting);
  remote_ufrags = std::string(ufrags);

  PeerActions out;
  if (!matching.empty()) out.push_back(PeerAction::AddRemoteCandidates{std::move(matching)});
  if (is_answer) {
    offer_state = OfferState::None;
    ignore_offer = false;
    recovery.arm_unless_armed(now, kRecoveryGrace);
    for (PeerAction& a : after_settled()) out.push_back(std::move(a));
  } else {
    offer_state = OfferState::RemoteOffer;
    out.push_back(PeerAction::MakeAnswer{});
  }
  return out;
}

// Forgets all that belonged to the old connection, including queued candidates and a held offer,
// which is not replayed. The recovery state stays untouched because its ladder ordered the rebuild
// and is still counting.
PeerActions Negotiation::reset_for_rebuild() {
  has_local_description = false;
  offer_state = OfferState::None;
  making_offer = false;
  pending_renegotiation = false;
  pending_restart = false;
  ignore_offer = false;
  held_remote_offer = false;
  renegotiation_requested = false;
  remote_ufrags.reset();
  queued_candidates.clear();
  PeerActions out{PeerAction::Rebuild{}, PeerAction::ReportRebuilt{},
                  PeerAction::ReportHealth{LinkHealth::Degraded}};
  if (!polite) {
    making_offer = true;
    out.push_back(PeerAction::MakeOffer{false});
  } else {
    // Set together with the request, so a following on_negotiation_needed() does not ask a second
    // time.
    renegotiation_requested = true;
    out.push_back(PeerAction::RequestRenegotiation{});
  }
  return out;
}

PeerActions Negotiation::apply_inputs(const std::vector<RecoveryStep>& steps) {
  PeerActions out;
  for (const RecoveryStep& step : steps) {
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, RecoveryStep::Health>) {
            out.push_back(PeerAction::ReportHealth{s.health});
            if (s.health == LinkHealth::Failed) out.push_back(PeerAction::Fail{kFailLadderExhausted});
          } else if constexpr (std::is_same_v<S, RecoveryStep::Restart>) {
            if (offer_state != OfferState::None || making_offer) {
              // Both flags are needed: the first makes after_settled() start an offer, the second
              // makes that offer an ICE restart.
              pending_renegotiation = true;
              pending_restart = true;
            } else {
              start_offer(out, true);
            }
          } else if constexpr (std::is_same_v<S, RecoveryStep::DeferRestart>) {
            QEV_DEBUG(kNegotiationLog).text("peer", peer).msg("recovery deferred to the offerer");
          } else if constexpr (std::is_same_v<S, RecoveryStep::Rebuild>) {
            for (PeerAction& a : reset_for_rebuild()) out.push_back(std::move(a));
          } else {
            // The remaining step is Stable; its generation travels with the check and comes back
            // in on_media_check().
            out.push_back(PeerAction::CheckMedia{s.generation});
          }
        },
        step.value);
  }
  return out;
}

PeerActions Negotiation::on_media_check(std::uint64_t generation, const MediaCheck& check) {
  StableCheck& stable = recovery.stable_check;
  // Accepts one result per fired check. If the link changed state meanwhile, the check was reset
  // or re-armed and the old result is discarded.
  if (stable.state != StableCheckState::Fired || stable.generation != generation) return {};
  stable.state = StableCheckState::None;
  PeerActions out;
  if (check.flag_b && check.count_a == 0) out.push_back(PeerAction::MediaNoticeA{});
  if (check.count_b != 0 && !check.flag_a) out.push_back(PeerAction::MediaNoticeB{});
  return out;
}

}  // namespace qev::session
