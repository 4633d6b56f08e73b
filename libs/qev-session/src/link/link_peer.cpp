// Making, tearing down and rebuilding the link's peer connection.
#include "peer_link.hpp"

namespace qev::session::impl {

using namespace rtc;

// Makes a connection with its tracks and channels, and publishes it only once all parts exist, so
// a failure leaves peer and bundle unset and is reported as PeerFailed. It expects no current
// connection: step() checks for that and rebuild() tears down first.
void PeerLink::create_peer() {
  control_open = false;
  const std::uint64_t kept = ctx->media_engine->kept_connection_count();
  // Closed connections can stay held by the engine, so repeated rebuilds are stopped here once
  // their number reaches the budget.
  if (kept >= ctx->closed_connection_budget) {
    ctx->counters->refused_connections.fetch_add(1);
    QEV_WARN(kPeersTarget)
        .text("peer", peer_id)
        .u64("retained", kept)
        .u64("budget", ctx->closed_connection_budget)
        .msg("no new peer connection: the media engine already holds its budget of closed ones");
    report(PeerLinkEvent::PeerFailed{kFailOfferCreation});
    return;
  }
  auto queue = std::make_shared<EventQueue>(shared->waker);
  auto epoch = std::make_shared<EpochSignal>(shared->closed);
  auto control_closed = std::make_shared<std::atomic<bool>>(false);
  auto sink = make_event_sink(queue, epoch, ctx->counters, control_closed);
  // Each connection of the link starts its STUN list one further on.
  auto made = ctx->media_engine->create_peer_connection(
      IceConfig::starting_at(IceConfig::for_stage(ctx->ice, relay_stage_added), incarnation),
      std::move(sink));
  if (!made.ok()) {
    QEV_WARN(kPeersTarget).text("peer", peer_id).msg("the peer connection could not be made");
    report(PeerLinkEvent::PeerFailed{kFailOfferCreation});
    return;
  }
  std::shared_ptr<RtcPeer> p = std::move(*made);
  // A stack without audio epochs refuses; the link's own epoch still holds.
  static_cast<void>(p->bind_audio_epoch(epoch->stack_epoch()));
  std::optional<PermanentLayout> made_layout;
  bool ok = true;
  if (!ctx->chat_only) {
    auto tracks = p->add_media_tracks();
    if (tracks.ok()) made_layout = PermanentLayout{(*tracks)[0], (*tracks)[1], (*tracks)[2]};
    else ok = false;
  }
  if (ok) ok = p->open_channels().ok();
  if (!ok) {
    QEV_WARN(kPeersTarget).text("peer", peer_id).msg("the permanent layout could not be made");
    // This connection is not yet stored in peer, so teardown() would not find it and it has to be
    // closed here.
    epoch->revoke();
    p->close();
    report(PeerLinkEvent::PeerFailed{kFailOfferCreation});
    return;
  }
  shared->set_epoch(epoch);
  bundle = std::make_unique<ConnectionBundle>(std::move(queue), std::move(epoch), std::move(control_closed));
  layout = made_layout;
  // Raised only on success. Control commands carry this number, which is how on_command()
  // recognises those meant for an earlier connection.
  ++incarnation;
  if (layout) {
    // The kinds 0, 1 and 2 stand for audio, camera and screen.
    attach_remote_media(*p, 0, layout->audio);
    attach_remote_media(*p, 1, layout->camera);
    attach_remote_media(*p, 2, layout->screen);
    if (ctx->local_media) {
      ctx->local_media->attach_to_peer(*p, layout->audio);
      ctx->local_media->apply_camera(*p, layout->camera);
    }
  }
  // Arms the later relay stage only where a TURN server exists that is neither added yet nor used
  // exclusively from the start.
  if (!relay_stage_added && ctx->ice.turn && !ctx->ice.relay_only)
    relay_stage_deadline = after(now(), ctx->relay_stage_delay);
  shared->set_peer(p);
  peer = std::move(p);
  QEV_INFO(kPeersTarget).text("peer", peer_id).u64("incarnation", incarnation).msg("peer connection made");
}

// Takes the connection down and reports what was lost with it. Each piece of state is moved out or
// reset as it is handled, so a second call finds nothing left to close or report. Negotiation
// state and ctl_opened_before stay untouched.
void PeerLink::teardown() {
  auto old = std::move(bundle);
  if (old) {
    // Revoked before the connection closes, so that holders of the epoch stop relying on it first.
    old->epoch->revoke();
    old->control_closed->store(true);
  }
  std::vector<InputStream> dropped;
  {
    std::lock_guard lock(shared->outbox.mu);
    dropped = shared->outbox.drain_locked();
  }
  for (const InputStream& s : dropped) report(PeerLinkEvent::ControlInputDropped{s.generation, s.share_id});
  if (auto p = std::move(peer)) p->close();
  shared->set_epoch(nullptr);
  stats_deadline.reset();
  quality_baseline = {};
  if (quality != kQualityUnknown) {
    quality = kQualityUnknown;
    report(PeerLinkEvent::Quality{quality});
  }
  shared->set_peer(nullptr);
  layout.reset();
  ice_up_held = false;
  handshake_grace_given = false;
  // Only channels marked open are reported as closed.
  if (std::exchange(ctl_open, false)) report(PeerLinkEvent::ChannelState{false, ChannelKind::Ctl});
  if (std::exchange(control_open, false)) report(PeerLinkEvent::ChannelState{false, ChannelKind::Control});
  if (std::exchange(file_open, false)) report(PeerLinkEvent::ChannelState{false, ChannelKind::File});
}

// Allows one rebuild for as long as rebuilds stays nonzero. The next attempt clears the deadline
// and the pending check, so that no timer revives the link, then tears down and reports failure.
// Otherwise the returned actions do the actual work once executed.
PeerActions PeerLink::rebuild_once(SessionTime t) {
  Recovery& r = negotiation.recovery;
  auto give_up = [&] {
    teardown();
    report(PeerLinkEvent::HealthChanged{LinkHealth::Failed});
    report(PeerLinkEvent::PeerFailed{kFailLadderExhausted});
    return PeerActions{};
  };
  if (r.rebuilds != 0) {
    r.deadline.reset();
    r.stable_check = {};
    return give_up();
  }
  r.rebuilds = 1;
  // The new connection starts with its restarts unspent.
  r.restarts = 0;
  r.ice_state = IceState::New;
  r.stable_check = {};
  r.deadline = after(t, kRecoveryGrace);
  PeerActions actions = negotiation.reset_for_rebuild();
  if (actions.empty()) return give_up();
  return actions;
}

// Replaces the connection in place of an ICE restart. Unlike rebuild_once() it leaves the rebuilds
// and restarts counters alone, so the last resort remains available.
PeerActions PeerLink::restart_by_rebuild(SessionTime t) {
  PeerActions actions = negotiation.reset_for_rebuild();
  Recovery& r = negotiation.recovery;
  r.ice_state = IceState::New;
  r.stable_check = {};
  // The new connection gets the spacing of a restart before the next rung.
  if (!r.deadline || is_due(*r.deadline, t)) r.deadline = after(t, kRestartSpacing);
  return actions;
}

// Applies the steps one by one and keeps their order, swapping each Restart for a new connection
// because the stack cannot restart in place.
PeerActions PeerLink::apply_recovery(const std::vector<RecoveryStep>& steps, SessionTime t) {
  PeerActions out;
  for (const RecoveryStep& step : steps) {
    PeerActions part = std::holds_alternative<RecoveryStep::Restart>(step.value) ? restart_by_rebuild(t)
                                                                                 : negotiation.apply_inputs({step});
    for (PeerAction& a : part) out.push_back(std::move(a));
  }
  return out;
}

void PeerLink::rebuild() {
  QEV_INFO(kPeersTarget).text("peer", peer_id).msg("rebuilding the peer connection");
  teardown();
  // Descriptions, candidates and the verification belonged to the old connection. They are cleared
  // before create_peer(), so that none reaches the new one.
  remote_description.reset();
  pending_description.reset();
  remote_verified = false;
  verification_owed = true;
  binding_sent = false;
  held_candidates.clear();
  relay_stage_deadline.reset();
  create_peer();
}

// Moves the recovery deadline back by the time spent building: a deadline at 10 s becomes 12 s
// after a build of 2 s. Otherwise a slow build would use up the time meant for connecting.
void PeerLink::spare_build_time(SessionTime begun) {
  auto& deadline = negotiation.recovery.deadline;
  const SessionTime t = now();
  if (deadline && t > begun) deadline = after(*deadline, t - begun);
}

void PeerLink::attach_remote_media(RtcPeer& p, std::uint8_t kind, TransceiverHandle transceiver) {
  if (ctx->media_sinks) ctx->media_sinks->attach(p, peer_id, kind, transceiver);
}

// Limits each camera encoding to 120 kbit/s, 20 frames per second and a third of the width and
// height, so 1280x720 shrinks to about 426x240. The current parameters are read first so that
// their other values are kept. Without a layout, as in a chat-only link, nothing happens.
void PeerLink::reduce_camera_sender(RtcPeer& p) {
  if (!layout) return;
  auto params = p.sender_parameters(layout->camera);
  if (!params.ok()) return;
  SenderParameters next = std::move(*params);
  for (SenderEncoding& e : next.encodings) {
    e.max_bitrate = 120'000;
    e.max_framerate = 20.0;
    e.scale_resolution_down_by = 3.0;
  }
  static_cast<void>(p.set_sender_encodings(layout->camera, std::move(next)));
}

}  // namespace qev::session::impl
