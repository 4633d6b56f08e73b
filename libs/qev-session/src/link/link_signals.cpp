// Outbound candidates and descriptions, the relay stage and rebuilt offers.
#include "peer_link.hpp"
#include "qev/core/ice_policy.hpp"
#include "qev/log/diag.hpp"

namespace qev::session::impl {

using namespace rtc;

std::string_view candidate_type_name(std::string_view line) {
  switch (core::candidate_type(line)) {
    case core::CandidateType::Host: return "host";
    case core::CandidateType::Srflx: return "srflx";
    case core::CandidateType::Prflx: return "prflx";
    case core::CandidateType::Relay: return "relay";
    default: return "unknown";
  }
}

// Candidates gathered before the remote side is verified wait in held_candidates;
// on_remote_verified sends them later in the same order.
void PeerLink::on_local_candidate(RtcIceCandidate candidate) {
  if (candidate.candidate.empty()) return;  // the end of gathering
  QEV_DIAG(Info, log::diag::area::ice, log::diag::event::candidate_local, log::diag::state::gathered)
      .text("local_type", candidate_type_name(candidate.candidate))
      .msg("local ICE candidate");
  if (!remote_verified) {
    // At the bound the oldest gives way: with 128 held, the next one pushes out the first. The
    // counter below counts every candidate held, including those pushed out later.
    if (held_candidates.size() >= kHeldCandidateBound) held_candidates.pop_front();
    held_candidates.push_back(std::move(candidate));
    ctx->counters->candidates_held.fetch_add(1);
    return;
  }
  send_local_candidate(candidate);
}

void PeerLink::send_local_candidate(const RtcIceCandidate& candidate) {
  const auto envelope = proto::Envelope::ice(
      ctx->room_id, ctx->own_id, peer_id,
      proto::IceCandidate{candidate.candidate, candidate.sdp_mid, candidate.sdp_mline_index});
  auto client = ctx->signaling->get();
  const auto type = candidate_type_name(candidate.candidate);
  // Without a client, or when it refuses the envelope, the candidate is logged and given up;
  // nothing here keeps it for another try.
  if (client && client->send(envelope)) {
    QEV_DIAG(Info, log::diag::area::ice, log::diag::event::candidate_local, log::diag::state::queued)
        .text("local_type", type)
        .msg("ICE candidate queued");
    return;
  }
  QEV_DIAG(Info, log::diag::area::ice, log::diag::event::candidate_local, log::diag::state::failed)
      .text("local_type", type)
      .msg("ICE candidate queue failed");
  QEV_DEBUG(kPeersTarget).text("peer", peer_id).msg("a candidate could not be queued for the server");
}

// Clearing the flag first settles the debt, so one owed verification leads to one report.
void PeerLink::report_remote_verified(const RemoteDescriptionRecord& record) {
  verification_owed = false;
  report(PeerLinkEvent::RemoteRestarted{Bytes(record.key.begin(), record.key.end())});
}

void PeerLink::on_remote_verified() {
  // Set before anything is sent, so candidates that arrive from now on go straight out instead of
  // joining the held ones.
  remote_verified = true;
  send_identity_binding();
  // The member is emptied before the loop, so a second call finds nothing to send twice.
  auto held = std::exchange(held_candidates, {});
  for (const auto& c : held) send_local_candidate(c);
}

void PeerLink::send_description(proto::DescriptionKind kind, const std::string& sdp) {
  LinkSigner::Signature signature;
  // The signer gets the same kind and SDP text as the envelope below; changing the text between
  // the two would leave the signature without its content.
  if (ctx->signer) signature = ctx->signer->sign_description(peer_id, kind, sdp);
  const auto envelope =
      proto::Envelope::description(kind, ctx->room_id, ctx->own_id, peer_id, sdp, signature.pubkey, signature.sig);
  auto client = ctx->signaling->get();
  if (!client || !client->send(envelope)) {
    QEV_WARN(kPeersTarget).text("peer", peer_id).msg("a session description could not be queued for the server");
  }
}

// Returns actions that the caller has to execute. It works once per link, guarded by
// relay_stage_added, which follow_remote_rebuild sets as well. The flag stays set even when no
// connection exists or the polite side only waits for the offer.
PeerActions PeerLink::add_relay_stage() {
  if (relay_stage_added || !ctx->ice.turn) return {};
  relay_stage_added = true;
  relay_stage_deadline.reset();
  if (!peer) return {};
  QEV_INFO(kPeersTarget).text("peer", peer_id).msg("direct did not come up: adding the relay (stage 2)");
  // The stack can neither change the servers of a live connection usefully nor
  // restart ICE in place: the offerer rebuilds with the relay, and the polite
  // side follows when that offer arrives.
  if (negotiation.polite) return {};
  return restart_by_rebuild(now());
}

void PeerLink::drop_covered_negotiation_requests() {
  if (!bundle) return;
  {
    std::lock_guard lock(bundle->queue->mu);
    // Moving everything behind what pending already holds keeps the order of arrival, as
    // next_input empties pending before the queue. The queued_bytes count is left alone, because
    // these messages are still waiting and are subtracted when taken out.
    for (auto& e : bundle->queue->events) bundle->pending.push_back(std::move(e));
    bundle->queue->events.clear();
  }
  // Only requests that had arrived by now are dropped; one that comes later stands for a newer
  // change and stays in the queue.
  const auto dropped = std::erase_if(
      bundle->pending, [](const RtcPeerEvent& e) { return std::holds_alternative<rtc::NegotiationNeeded>(e); });
  if (dropped != 0) {
    QEV_DEBUG(kPeersTarget)
        .text("peer", peer_id)
        .u64("dropped", dropped)
        .msg("a negotiation request the next description covers was dropped");
  }
}

// Decides by the ufrag lines whether an offer comes from a new connection: equal lines mean an
// ordinary renegotiation and no actions. The same holds for an answer, without a connection of our
// own, or before any remote ufrags are known.
PeerActions PeerLink::follow_remote_rebuild(const RemoteDescriptionRecord& record) {
  if (record.kind != proto::DescriptionKind::Offer || !peer || !negotiation.remote_ufrags) return {};
  if (ufrag_lines(record.sdp) == *negotiation.remote_ufrags) return {};
  QEV_INFO(kPeersTarget).text("peer", peer_id).msg("the peer rebuilt its connection: following");
  // A direct path that never came up on this connection will not on the next.
  if (relay_stage_deadline && ctx->ice.turn) {
    // on_ice_state disarms the deadline when ICE comes up, so one still armed means that has not
    // happened.
    relay_stage_added = true;
    relay_stage_deadline.reset();
  }
  PeerActions actions = restart_by_rebuild(now());
  // The offer at hand is the renegotiation; no request is needed.
  std::erase_if(actions, [](const PeerAction& a) {
    return a.is<PeerAction::RequestRenegotiation>() || a.is<PeerAction::MakeOffer>();
  });
  // With both actions erased, no request or offer of ours is under way. Flags left set would stand
  // for an offer that never comes.
  negotiation.renegotiation_requested = false;
  negotiation.making_offer = false;
  return actions;
}

}  // namespace qev::session::impl
