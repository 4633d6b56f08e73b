// The action executor: carries the rules' actions out on the peer connection.
#include <algorithm>

#include "peer_link.hpp"
#include "qev/core/ice_policy.hpp"
#include "qev/log/diag.hpp"

namespace qev::session::impl {

namespace asio = boost::asio;
using namespace rtc;

namespace {

// Closing counts as gone, since such a channel can no longer carry new messages.
bool ctl_gone(DataChannelState s) { return s == DataChannelState::Closing || s == DataChannelState::Closed; }

}  // namespace

// Runs actions in order, with the follow-ups of each step placed ahead of what was waiting. If A
// in [A, B] yields [C, D], the order is A, C, D, B. Appending them would let B run before the
// consequences of A.
asio::awaitable<void> PeerLink::execute(PeerActions actions) {
  std::deque<PeerAction> queue(std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
  while (!queue.empty()) {
    PeerAction action = std::move(queue.front());
    queue.pop_front();
    // The time is read anew for each action, because an earlier step may have waited on the stack.
    PeerActions follow = co_await step(std::move(action), now());
    queue.insert(queue.begin(), std::make_move_iterator(follow.begin()), std::make_move_iterator(follow.end()));
  }
}

// A link whose ctl channel has never opened is still connecting and does not count as dead. After
// that, the channel's state decides while there is a connection, and the last ICE state known to
// recovery decides when there is none.
bool PeerLink::connection_is_dead() const {
  if (!ctl_opened_before) return false;
  if (peer) return ctl_gone(peer->channel_state(ChannelKind::Ctl));
  return negotiation.recovery.ice_state == IceState::Failed;
}

asio::awaitable<PeerActions> PeerLink::step(PeerAction action, SessionTime t) {
  using A = PeerAction;
  auto& v = action.value;
  if (std::holds_alternative<A::CreateConnection>(v)) {
    if (!peer) {
      // Making a connection blocks, so the time spent is added to the recovery deadline
      // afterwards.
      const SessionTime begun = now();
      create_peer();
      spare_build_time(begun);
    }
  } else if (auto* a = std::get_if<A::MakeOffer>(&v)) {
    if (a->ice_restart) {
      // The stack cannot restart ICE in place: a new connection carries the
      // new credentials, and the single rebuild of the ladder stays unused.
      QEV_INFO(kPeersTarget).text("peer", peer_id).msg("restarting ICE with a new peer connection");
      co_return restart_by_rebuild(t);
    }
    // An offer on a dead connection would lead nowhere, so the single rebuild is spent instead.
    if (connection_is_dead()) co_return rebuild_once(t);
    if (!peer) co_return negotiation.on_offer_failed();
    drop_covered_negotiation_requests();
    // The local pointer keeps the connection alive while the coroutine is suspended.
    auto p = peer;
    auto task = p->create_offer(false);
    auto offer = co_await with_timeout(std::move(task));
    if (offer && offer->ok()) {
      // Parked here until negotiation answers with SendDescription, which takes it out.
      pending_description = std::move(offer->value().sdp);
      co_return negotiation.on_local_offer(now());
    }
    QEV_DEBUG(kPeersTarget).text("peer", peer_id).msg("creating an offer failed");
    co_return negotiation.on_offer_failed();
  } else if (auto* a = std::get_if<A::SendDescription>(&v)) {
    // The exchange empties the slot, so a repeated action cannot send the same description twice.
    if (auto text = std::exchange(pending_description, std::nullopt)) send_description(a->kind, *text);
  } else if (std::holds_alternative<A::Rollback>(v)) {
    if (peer) {
      auto p = peer;
      auto task = p->rollback();
      auto done = co_await with_timeout(std::move(task));
      if (done && done->ok()) {
        // The stack has dropped the local offer, so the negotiation state is put back to match,
        // along with the parked text. If the rollback fails, nothing is reset and the failure is
        // reported.
        negotiation.making_offer = false;
        negotiation.has_local_description = false;
        negotiation.offer_state = OfferState::None;
        pending_description.reset();
        co_return PeerActions{};
      }
    }
    co_return PeerActions{A::Fail{kFailOfferCreation}};
  } else if (std::holds_alternative<A::ApplyRemoteOffer>(v)) {
    co_return co_await apply_verified_remote(false);
  } else if (std::holds_alternative<A::ApplyRemoteAnswer>(v)) {
    co_return co_await apply_verified_remote(true);
  } else if (std::holds_alternative<A::MakeAnswer>(v)) {
    if (!peer) co_return PeerActions{A::Fail{kFailOfferCreation}};
    drop_covered_negotiation_requests();
    auto p = peer;
    auto task = p->create_answer();
    auto answer = co_await with_timeout(std::move(task));
    if (answer && answer->ok()) {
      pending_description = std::move(answer->value().sdp);
      co_return negotiation.on_local_answer(now());
    }
    QEV_DEBUG(kPeersTarget).text("peer", peer_id).msg("creating an answer failed");
    co_return PeerActions{A::Fail{kFailOfferCreation}};
  } else if (auto* a = std::get_if<A::AddRemoteCandidates>(&v)) {
    // Candidates are added one at a time. A refused one is counted and the rest still go in, while
    // a missing connection ends the loop.
    for (auto& c : a->candidates) {
      if (!peer) break;
      const auto type = candidate_type_name(c.sdp);
      auto p = peer;
      RtcIceCandidate candidate{c.sdp, c.sdpMid, c.sdpMLineIndex};
      auto task = p->add_ice_candidate(std::move(candidate));
      auto added = co_await with_timeout(std::move(task));
      if (added && added->ok()) {
        QEV_DIAG(Info, log::diag::area::ice, log::diag::event::candidate_remote, log::diag::state::applied)
            .text("remote_type", type)
            .msg("remote ICE candidate applied");
      } else {
        ctx->counters->refused_candidates.fetch_add(1);
        QEV_DIAG(Info, log::diag::area::ice, log::diag::event::candidate_remote, log::diag::state::failed)
            .text("remote_type", type)
            .msg("remote ICE candidate refused");
      }
    }
  } else if (std::holds_alternative<A::ReplayRemoteOffer>(v)) {
    co_return negotiation.on_remote_offer();
  } else if (auto* a = std::get_if<A::DropRemoteOffer>(&v)) {
    remote_description.reset();
    QEV_DEBUG(kPeersTarget).text("peer", peer_id).text("reason", text(a->reason)).msg("a remote offer was dropped");
  } else if (auto* a = std::get_if<A::DropRemoteAnswer>(&v)) {
    remote_description.reset();
    QEV_DEBUG(kPeersTarget).text("peer", peer_id).text("reason", text(a->reason)).msg("a remote answer was dropped");
  } else if (auto* a = std::get_if<A::DropRemoteCandidate>(&v)) {
    QEV_DEBUG(kPeersTarget).text("peer", peer_id).text("reason", text(a->reason)).msg("a remote candidate was dropped");
  } else if (std::holds_alternative<A::RequestRenegotiation>(v)) {
    encode_ctl(proto::CtlMessage{proto::Reneg{}});
  } else if (std::holds_alternative<A::ApplySenderEncodings>(v)) {
    if (peer) reduce_camera_sender(*peer);
    report(PeerLinkEvent::SendersReduced{});
  } else if (std::holds_alternative<A::Rebuild>(v)) {
    const SessionTime begun = now();
    rebuild();
    spare_build_time(begun);
  } else if (std::holds_alternative<A::ReportRebuilt>(v)) {
    report(PeerLinkEvent::Rebuilt{});
  } else if (auto* a = std::get_if<A::ReportHealth>(&v)) {
    // A failed link has nothing to measure: sampling stops and the quality returns to unknown,
    // reported only if it was known. teardown() does the same, so whichever runs second stays
    // silent.
    if (a->health == LinkHealth::Failed) {
      stats_deadline.reset();
      quality_baseline = {};
      if (quality != kQualityUnknown) {
        quality = kQualityUnknown;
        report(PeerLinkEvent::Quality{quality});
      }
    } else if (a->health == LinkHealth::Healthy && !stats_deadline) {
      stats_deadline = after(t, kStatsInterval);
    }
    report(PeerLinkEvent::HealthChanged{a->health});
  } else if (auto* a = std::get_if<A::CheckMedia>(&v)) {
    co_return co_await check_media(a->generation);
  } else if (auto* a = std::get_if<A::Fail>(&v)) {
    report(PeerLinkEvent::PeerFailed{a->code});
  }
  // HoldRemoteOffer and the media notices met in the queue need nothing.
  co_return PeerActions{};
}

// Hands the stored remote description to the stack. The record is taken out first, so it is used
// once even if the stack refuses it, and having neither record nor connection becomes a Fail
// action. Negotiation hears of success together with the ICE user fragment lines of that
// description.
asio::awaitable<PeerActions> PeerLink::apply_verified_remote(bool is_answer) {
  auto record = std::exchange(remote_description, std::nullopt);
  if (!record || !peer) co_return PeerActions{PeerAction::Fail{kFailOfferCreation}};
  const std::string ufrags = ufrag_lines(record->sdp);
  auto p = peer;
  RtcSessionDescription description{record->sdp, is_answer ? SdpKind::Answer : SdpKind::Offer};
  auto task = p->set_remote_description(std::move(description));
  auto applied = co_await with_timeout(std::move(task));
  if (applied && applied->ok()) {
    // rebuild() clears remote_verified and marks this report as owed; here it is made once the new
    // connection has accepted the description.
    if (verification_owed) report_remote_verified(*record);
    on_remote_verified();
    co_return negotiation.on_remote_applied(now(), is_answer, ufrags);
  }
  QEV_DEBUG(kPeersTarget).text("peer", peer_id).msg("applying a verified remote description failed");
  co_return PeerActions{PeerAction::Fail{kFailOfferCreation}};
}

// Whatever ends an epoch (an ICE change taken from the stack, a close) also
// wakes the link; its inputs stay queued for the task loop.
asio::awaitable<void> PeerLink::until_epoch_ends(const AudioEpoch& epoch) {
  while (epoch.valid()) co_await shared->waker->wait();
}

// Samples the audio packet counters for a stability check and lets negotiation judge them. A
// result counts only if the connection and its audio epoch stayed the same throughout; in other
// cases the check is disarmed without a verdict.
asio::awaitable<PeerActions> PeerLink::check_media(std::uint64_t generation) {
  auto disarm = [&] {
    auto& stable = negotiation.recovery.stable_check;
    // Clears only the check this call was started for. One armed since then has another generation
    // or state and must survive.
    if (stable.state == StableCheckState::Fired && stable.generation == generation) stable = {};
    return PeerActions{};
  };
  if (!peer || !bundle) co_return disarm();
  // Pins the epoch together with its current version, so that a change during the wait can be
  // noticed.
  const AudioEpoch epoch{bundle->epoch, bundle->epoch->version()};
  const auto ice = peer->ice_connection_state();
  if (!epoch.valid() || (ice != IceConnectionState::Connected && ice != IceConnectionState::Completed))
    co_return disarm();
  auto p = peer;
  using namespace asio::experimental::awaitable_operators;
  // Operands are named: g++ 12 may destroy temporaries of a co_await twice.
  auto task = with_timeout(stats_source().sample(*p));
  auto ended = until_epoch_ends(epoch);
  // Whichever finishes first cancels the other. Index 0 is the sample; any other index means the
  // epoch ended while waiting.
  auto either = std::move(task) || std::move(ended);
  auto raced = co_await std::move(either);
  if (raced.index() != 0) co_return disarm();
  auto& sample = std::get<0>(raced);
  // The epoch may have ended just as the sample arrived, so it is tested once more.
  if (!sample || !*sample || !epoch.valid()) co_return disarm();
  MediaCheck check;
  check.count_a = (*sample)->audio_packets_sent;
  check.count_b = (*sample)->audio_packets_received;
  // Without media sinks or local media the matching flag is simply true.
  check.flag_a = ctx->media_sinks ? ctx->media_sinks->answers_yes(peer_id) : true;
  check.flag_b = ctx->local_media ? ctx->local_media->flags_clear() : true;
  PeerActions out;
  for (PeerAction& a : negotiation.on_media_check(generation, check)) {
    // Notices are reported here, where the measured epoch is at hand, since step() ignores them in
    // the queue. Other actions go back to execute().
    if (a.is<PeerAction::MediaNoticeA>() || a.is<PeerAction::MediaNoticeB>())
      report(PeerLinkEvent::MediaNotice{a.is<PeerAction::MediaNoticeB>(), epoch});
    else
      out.push_back(std::move(a));
  }
  co_return out;
}

}  // namespace qev::session::impl
