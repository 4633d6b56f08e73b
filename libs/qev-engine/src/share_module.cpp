// The share module: the session library's share rules, control rules and
// share glue driven by the session's commands, peers' messages, Control
// frames and notices.
#include "qev/engine/share_module.hpp"

#include "host_context.hpp"
#include "qev/log/log.hpp"

namespace qev::engine {

namespace {

constexpr std::string_view kShareLog = "qev_engine::share";

using session::ControlSnapshot;
using session::ShareKey;

// Moves the value into a shared ShareEvent, so the session's event carries one pointer whichever
// alternative is inside.
template <class T>
SessionEvent share_event(T value) {
  return ev::Share{std::make_shared<ShareEvent>(std::move(value))};
}

// Sends in list order. The list is taken by value so that each message can be moved out.
void send_all(session::ModuleContext& ctx, std::vector<session::ControlSend> sends) {
  for (auto& s : sends) ctx.send_ctl(s.peer, std::move(s.message));
}

// The primary button is kept apart from the held list, so both have to be looked at.
bool holds_something(const proto::HeldInputState& h) {
  return h.primary || !h.held.empty();
}

}  // namespace

// Wraps a request this module defines in the session's open-ended command. The Other branch of
// on_command unwraps it and passes it to request.
ShareCommand share_command(ShareRequest::Value value) {
  return share::Other{std::make_shared<ShareRequest>(std::move(value))};
}

// Built on first use because the local id comes from the host. The id is fixed by that first call;
// later calls return the same rules.
session::ShareRules& ShareModule::rules(const ModuleHost& host) {
  if (!rules_) rules_.emplace(host.local_id());
  return *rules_;
}

// Hands the events gathered by the share glue to the step. Handlers call it after work that may
// have queued some, so they leave in the same step.
void ShareModule::drain(Step& step) {
  for (auto& e : control_.events) {
    if (auto* s = std::get_if<session::ShareGlueEvent::ShareState>(&e.value))
      step.push(share_event(ShareEvent::Shares{std::move(*s)}));
    else
      step.push(share_event(ShareEvent::ShareStateChanged{
          std::get<session::ShareGlueEvent::Snapshot>(e.value).snapshot}));
  }
  // Without the clear, the next drain would report the same events again, with share states
  // already moved from.
  control_.events.clear();
  // The rate the viewers get paces the local share; it is reported when it changes.
  for (const auto& m : control_.media.events) {
    const auto* rate = std::get_if<session::ShareMediaEvent::FrameRate>(&m.value);
    if (!rate) continue;
    // Clamped before narrowing, so 5000000000 becomes 4294967295 instead of wrapping to a small
    // rate.
    const auto fps = static_cast<std::uint32_t>(std::min<std::uint64_t>(rate->fps, UINT32_MAX));
    // An empty reported_fps_ equals no rate, so the first rate after a new share begins is
    // reported even if the previous share had the same one.
    if (fps == reported_fps_) continue;
    reported_fps_ = fps;
    step.push(share_event(ShareEvent::FrameRate{fps}));
  }
  control_.media.events.clear();
}

void ShareModule::state_changed(Step& step) {
  control_.publish_state();
  drain(step);
}

// Carries a rules change through in a fixed order: the control side takes in the new share state,
// the actions are carried out, then the resulting events are drained.
void ShareModule::apply(Step& step, const session::ShareActions& actions) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  control_.apply_share_state(ctx, r);
  // Nothing to carry out: the shares are as they were, and so is their report.
  if (!actions.empty()) control_.apply_share_actions(ctx, r, actions);
  drain(step);
}

// Ends control in whichever direction it runs, for the sharer who takes it back and for the
// controller whose input failed. The other side is told if the control rules return a message;
// held input is cleared in either case, so nothing carries over to the next grant.
void ShareModule::take_control(Step& step) {
  impl::HostContext ctx(step.host);
  if (auto send =
          control_.control.release_control(ctx.own_id(), session::control_share(rules(step.host))))
    ctx.send_ctl(send->peer, std::move(send->message));
  control_.held = {};
  control_.input_active = false;
  control_.watchdog_armed = false;
  state_changed(step);
}

// Restarts the full limit from now while something is held or input is active, and disarms
// otherwise. Each accepted frame calls it, so the deadline counts from the latest frame, not the
// first press.
void ShareModule::arm_held(const ModuleHost& host) {
  control_.watchdog_armed = holds_something(control_.held) || control_.input_active;
  if (control_.watchdog_armed) control_.watchdog_at = session::after(host.now(), kHeldInputLimit);
}

void ShareModule::on_command(Step& step, const ShareCommand& command) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, share::Begin>) {
          // The generation changes only when the rules accept the new share; a refused Begin
          // leaves the running share's number and reported rate alone.
          if (r.begin_local()) {
            generation_ = c.value;
            reported_fps_.reset();
          }
        } else if constexpr (std::is_same_v<T, share::Stop>) {
          control_.media.detach(ctx);
          apply(step, r.stop_local(session::LocalEndReason::Stopped));
        } else if constexpr (std::is_same_v<T, share::Abort>) {
          // Reason 0 lies below the threshold for a failure event, so this abort ends the share
          // without reporting LocalShareFailed.
          request(step, share_cmd::Abort{0});
        } else if constexpr (std::is_same_v<T, share::GrantControl>) {
          const auto snap = control_.control.snapshot();
          // The command must name the peer whose request is waiting now, and that peer must still
          // be able to control. A late click for an earlier requester does nothing.
          if (!snap.incoming || snap.incoming->peer != c.peer ||
              !session::peer_can_control(ctx, c.peer))
            return;
          auto granted =
              control_.control.grant_control(ctx.now(), ctx.own_id(), session::control_share(r),
                                             c.peer, snap.incoming->request_id);
          // A refused grant leaves held input and published state as they were.
          if (!granted) return;
          // The new controller starts with nothing held, and this is set before the grant is sent.
          control_.held = {};
          control_.input_active = false;
          ctx.send_ctl(c.peer, std::move(*granted));
          state_changed(step);
        } else if constexpr (std::is_same_v<T, share::RevokeControl>) {
          const auto current = session::control_share(r);
          const auto snap = control_.control.snapshot();
          // The token ties the command to one grant: token 4 is ignored once the snapshot's
          // generation is 5, so a late revoke cannot end a newer grant.
          if (!current || current->sharer != c.sharer || current->id != c.generation ||
              !snap.engaged || snap.generation != c.token)
            return;
          take_control(step);
        } else if constexpr (std::is_same_v<T, share::RemoteInput>) {
          remote_input(step, c);
        } else if constexpr (std::is_same_v<T, share::Other>) {
          // A null body or one of another type gives a null pointer here and is ignored.
          if (const auto* req = dynamic_cast<const ShareRequest*>(c.body.get()))
            request(step, req->value);
        }
      },
      command);
}

void ShareModule::request(Step& step, const ShareRequest::Value& value) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, share_cmd::Start>) {
          // A track that arrives when no share is starting is switched off, so it does not keep
          // running without a share.
          if (r.local_state() != session::LocalShareState::Starting) {
            if (c.track) c.track->set_enabled(false);
            return;
          }
          // Both sides must lie in 1 to kShareSizeLimit inclusive. Anything else switches the new
          // track off, reports the failure and aborts the share.
          if (c.width < 1 || c.width > session::kShareSizeLimit || c.height < 1 ||
              c.height > session::kShareSizeLimit) {
            if (c.track) c.track->set_enabled(false);
            QEV_WARN(kShareLog)
                .u64("share", generation_)
                .text("step", "capture_size")
                .msg("share step failed");
            step.push(share_event(ShareEvent::LocalShareFailed{generation_}));
            control_.media.detach(ctx);
            apply(step, r.abort_local(session::ShareAbortReason::CaptureFailed));
            return;
          }
          // The old track is switched off only if it is a different one; starting with the same
          // track again does not interrupt it.
          if (control_.media.track && control_.media.track != c.track)
            control_.media.track->set_enabled(false);
          control_.media.track = c.track;
          if (c.track) c.track->set_enabled(true);
          apply(step, r.start_local(ctx.now(), c.width, c.height, c.codec, c.surface, c.marks));
        } else if constexpr (std::is_same_v<T, share_cmd::ReplaceTrack>) {
          if (r.local_state() != session::LocalShareState::Sharing) {
            if (c.track) c.track->set_enabled(false);
            return;
          }
          // The old track goes off before the new one goes on. In the reverse order, replacing a
          // track with itself would leave it disabled.
          if (control_.media.track) control_.media.track->set_enabled(false);
          control_.media.track = c.track;
          if (c.track) c.track->set_enabled(true);
          // The rules have not changed, so only the media is applied again, without the share
          // actions that apply would carry out.
          control_.media.apply(ctx, r);
          drain(step);
        } else if constexpr (std::is_same_v<T, share_cmd::CaptureSize>) {
          apply(step, r.set_region(c.width, c.height));
        } else if constexpr (std::is_same_v<T, share_cmd::Abort>) {
          // Reasons 0 and 1 end the share without a failure event; 2 and above report one. Larger
          // values are clamped before the cast, so 7 becomes 3.
          if (c.reason > 1) step.push(share_event(ShareEvent::LocalShareFailed{generation_}));
          control_.media.detach(ctx);
          apply(step, r.abort_local(static_cast<session::ShareAbortReason>(
                          std::min<std::uint8_t>(c.reason, 3))));
        } else if constexpr (std::is_same_v<T, share_cmd::Pause>) {
          if (r.local_state() != session::LocalShareState::Sharing) return;
          // The media flag is set before the rules change, so the actions applied next already see
          // the new pause state.
          control_.media.paused = c.paused;
          apply(step, r.set_paused(c.paused));
        } else if constexpr (std::is_same_v<T, share_cmd::ViewerAck>) {
          const auto current = r.current_share();
          // An acknowledgement for a share that has since been replaced must not mark the current
          // one live, so both sharer and id have to match.
          if (current && current->sharer == c.sharer && current->id == c.share)
            apply(step, r.mark_live(c.sharer));
        } else if constexpr (std::is_same_v<T, share_cmd::Quality>) {
          // Only 1 selects Motion; every other value falls back to Detail.
          control_.media.quality =
              c.quality == 1 ? session::ShareQuality::Motion : session::ShareQuality::Detail;
          control_.media.apply(ctx, r);
          drain(step);
        } else if constexpr (std::is_same_v<T, share_cmd::RequestControl>) {
          const auto current = session::control_share(r);
          // The request must name the share that can be controlled now, and it cannot be the local
          // one.
          if (!current || current->sharer != c.sharer || current->id != c.share ||
              c.sharer == ctx.own_id())
            return;
          // Reported with an empty snapshot, and no request is opened or sent.
          if (!session::peer_can_control(ctx, c.sharer)) {
            step.push(share_event(ShareEvent::ControlUnavailable{}));
            return;
          }
          if (auto send =
                  control_.control.request_control(ctx.now(), ctx.own_id(), *current, ids_()))
            ctx.send_ctl(send->peer, std::move(send->message));
          state_changed(step);
        } else if constexpr (std::is_same_v<T, share_cmd::DenyControl>) {
          const auto snap = control_.control.snapshot();
          // Only the requester still waiting can be denied. The request id comes from the
          // snapshot, so the answer matches that request.
          if (!snap.incoming || snap.incoming->peer != c.requester) return;
          if (auto denied =
                  control_.control.deny_control(ctx.now(), ctx.own_id(), session::control_share(r),
                                                c.requester, snap.incoming->request_id))
            ctx.send_ctl(c.requester, std::move(*denied));
          state_changed(step);
        } else if constexpr (std::is_same_v<T, share_cmd::EndControl>) {
          const auto current = r.current_share();
          // Applies only to the local share of this generation; a command left over from an
          // earlier share is dropped.
          if (c.generation != generation_ || !current || current->sharer != ctx.own_id()) return;
          const auto snap = control_.control.snapshot();
          // The waiting request is denied while the control rules are still given the share. The
          // reconcile below passes no share, which is why the answer goes out first.
          if (snap.incoming)
            if (auto denied = control_.control.deny_control(
                    ctx.now(), ctx.own_id(), session::control_share(r), snap.incoming->peer,
                    snap.incoming->request_id))
              ctx.send_ctl(snap.incoming->peer, std::move(*denied));
          send_all(ctx, control_.control.reconcile(ctx.own_id(), std::nullopt));
          control_.held = {};
          control_.input_active = false;
          control_.watchdog_armed = false;
          state_changed(step);
          // Pushed after the state events, so a listener sees the new control state before it
          // learns that control has ended.
          step.push(share_event(ShareEvent::ControlEnded{c.generation}));
        }
      },
      value);
}

// Sends one local input to the sharer. Stale input is dropped silently, but input that cannot be
// tracked or sent ends control, since the two sides could then disagree about what is held.
void ShareModule::remote_input(Step& step, const share::RemoteInput& in) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  const auto current = session::control_share(r);
  const auto snap = control_.control.snapshot();
  // Sharer, share id and token must all match the present grant, so input meant for an earlier
  // grant is not sent under a new one.
  if (!current || current->sharer != in.sharer || current->id != in.generation ||
      in.sharer == ctx.own_id() || !snap.controlling || *snap.controlling != in.sharer ||
      snap.generation != in.token || !session::peer_can_control(ctx, in.sharer))
    return;
  // Works on a copy, which replaces the real state only after the frame has gone out. A press that
  // was never sent is therefore not recorded as held.
  proto::HeldInputState held = control_.held;
  if (!held.apply(in.input)) return take_control(step);
  auto send = control_.control.send_input(ctx.now(), ctx.own_id(), current, in.input);
  if (!send || !session::send_input_frame(ctx, send->sharer, send->frame))
    return take_control(step);
  control_.held = std::move(held);
}

// Receives input from the controlling peer. Bytes that do not decode and frames the control rules
// refuse are dropped without effect; control ends only when an accepted frame does not fit the
// held state.
void ShareModule::on_channel_data(Step& step, const std::string& sender, ModuleBytes bytes) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  // Stale control is released first, so the frame is judged against the current share and grant.
  control_.release_stale_control(ctx, r);
  drain(step);
  if (!session::peer_can_control(ctx, sender)) return;
  auto frame = proto::ControlInputFrame::decode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!frame.ok()) return;
  if (!control_.control.accept_input_frame(ctx.now(), ctx.own_id(), session::control_share(r),
                                           sender, *frame))
    return;
  if (!control_.held.apply(frame->input)) return take_control(step);
  // Runs before the HeldSync return, so a sync also renews the deadline.
  arm_held(step.host);
  // A sync updates held state and deadline only; it is not passed on as input.
  if (frame->input.kind == proto::ControlInputKind::HeldSync) return;
  step.push(share_event(ShareEvent::RemoteInput{sender, std::move(*frame)}));
}

// Share messages go through apply, which reports by itself. Control messages only change the
// control rules, and the comparison after the visit publishes the result once for all of them.
void ShareModule::on_ctl(Step& step, const std::string& sender, const proto::CtlMessage& message) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  const auto now = ctx.now();
  // Taken before the message is handled; the check at the end needs the old state.
  const ControlSnapshot before = control_.control.snapshot();
  auto& control = control_.control;
  const auto current = session::control_share(r);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, proto::ShareStart>) {
          apply(step, r.on_remote_start(now, sender, m));
        } else if constexpr (std::is_same_v<T, proto::ShareStop>) {
          apply(step, r.on_remote_stop(sender, m.id));
        } else if constexpr (std::is_same_v<T, proto::SharePause>) {
          apply(step, r.on_remote_pause(sender, m.id, m.on));
        } else if constexpr (std::is_same_v<T, proto::ControlRequest>) {
          control.on_control_request(now, ctx.own_id(), current, sender, m.shareId, m.requestId);
        } else if constexpr (std::is_same_v<T, proto::ControlCancel>) {
          // A cancel can cross with a grant on the way. If the control rules answer with a
          // revocation, it goes back to the sender.
          if (auto revoked =
                  control.on_control_cancel(ctx.own_id(), current, sender, m.shareId, m.requestId))
            ctx.send_ctl(sender, std::move(*revoked));
        } else if constexpr (std::is_same_v<T, proto::ControlGranted>) {
          control.on_control_granted(now, ctx.own_id(), current, sender, m.requestId, m.generation,
                                     m.shareId);
        } else if constexpr (std::is_same_v<T, proto::ControlDenied>) {
          control.on_control_denied(now, ctx.own_id(), current, sender, m.shareId, m.requestId);
        } else if constexpr (std::is_same_v<T, proto::ControlRevoked>) {
          control.on_control_revoked(ctx.own_id(), current, sender, m.shareId, m.generation);
        }
      },
      message.body);
  // Held input belongs to the control state it arrived under, so any change clears it and disarms
  // the watchdog. A message that changed nothing publishes nothing.
  if (control.snapshot() != before) {
    control_.held = {};
    control_.input_active = false;
    control_.watchdog_armed = false;
    state_changed(step);
  }
}

void ShareModule::on_peer_notice(Step& step, const PeerNotice& n) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  const ControlSnapshot before = control_.control.snapshot();
  // Drops the peer from control and stops there if that made no difference. With lost set,
  // ControlUnavailable follows the state events and carries the snapshot taken after the change.
  auto forget = [&](bool lost) {
    control_.control.forget_peer(n.peer);
    if (control_.control.snapshot() == before) return;
    control_.held = {};
    control_.input_active = false;
    control_.watchdog_armed = false;
    state_changed(step);
    if (lost) step.push(share_event(ShareEvent::ControlUnavailable{control_.control.snapshot()}));
  };
  // Control is dropped before the rules handle the peer's departure, so the share actions run with
  // the peer already out of control.
  if (n.peer_left()) {
    forget(false);
    apply(step, r.on_peer_left(n.peer));
  } else if (std::holds_alternative<notice::ControlGateClosed>(n.what)) {
    // Only a peer that controls or is being controlled matters here; a closed gate elsewhere
    // leaves the grant alone.
    if ((before.controller && *before.controller == n.peer) ||
        (before.controlling && *before.controlling == n.peer))
      take_control(step);
  } else if (const auto* c = std::get_if<notice::ChannelState>(&n.what);
             c && !c->open && (c->kind == ChannelKind::Control || c->kind == ChannelKind::Ctl)) {
    forget(true);
  } else if (const auto* h = std::get_if<notice::Hello>(&n.what)) {
    // Control needs both capabilities, so a peer that lacks either one is removed from it before
    // the share is announced.
    if (!h->caps.control || !h->caps.controlHeldSyncV1) forget(false);
    // A peer that joins a running share is told about it.
    apply(step, r.announce_to(n.peer));
  } else {
    // Takes the remaining notices, including a channel that opened or one of another kind that
    // closed, and fits the media to the changed peers.
    control_.media.apply(ctx, r);
    drain(step);
  }
}

void ShareModule::on_tick(Step& step) {
  impl::HostContext ctx(step.host);
  auto& r = rules(step.host);
  control_.release_stale_control(ctx, r);
  // Taken after the stale release, so the comparison below sees only what the control rules' own
  // tick changed.
  const ControlSnapshot before = control_.control.snapshot();
  send_all(ctx, control_.control.on_tick(ctx.now()));
  if (control_.control.snapshot() != before) {
    control_.held = {};
    control_.input_active = false;
    control_.watchdog_armed = false;
    // Publishes without draining, because the drain at the end covers this and the media events
    // together.
    control_.publish_state();
  }
  if (control_.media.reapply_due && session::is_due(control_.media.reapply_at, ctx.now()))
    control_.media.apply(ctx, r);
  drain(step);
}

// Gives the earliest deadline that is set, or nothing if none is. With control due at 900, the
// watchdog armed for 700 and no media reapply due, the result is 700.
std::optional<session::SessionTime> ShareModule::next_deadline() const {
  std::optional<session::SessionTime> best = control_.control.next_deadline();
  auto take = [&](session::SessionTime t) { best = best ? std::min(*best, t) : t; };
  // The stored time counts only while armed, since disarming leaves the old value in place.
  if (control_.watchdog_armed) take(control_.watchdog_at);
  if (control_.media.reapply_due) take(control_.media.reapply_at);
  return best;
}

}  // namespace qev::engine
