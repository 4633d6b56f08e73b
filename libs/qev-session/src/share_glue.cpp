#include "qev/session/share_glue.hpp"

namespace qev::session {

CurrentShare control_share(const ShareRules& rules) {
  const ShareRecord* record = rules.current_record();
  if (!record || record->run_state == ShareRunState::Paused) return std::nullopt;
  if (record->sharer == rules.own_id() && rules.paused()) return std::nullopt;
  return ShareKey{record->sharer, record->id};
}

void send_ctl_to_all(ModuleContext& ctx, const proto::CtlMessage& message) {
  for (const std::string& peer : ctx.broadcast_ids()) ctx.send_ctl(peer, message);
}

bool send_input_frame(ModuleContext& ctx, std::string_view sharer, const proto::ControlInputFrame& frame) {
  auto encoded = frame.encode();
  if (!encoded.ok()) return false;
  return ctx.send_control_input(sharer, Bytes(encoded->begin(), encoded->end()), frame.generation, frame.shareId,
                                static_cast<std::uint8_t>(frame.input.kind));
}

bool peer_can_control(const ModuleContext& ctx, std::string_view peer) {
  if (!ctx.remote_control_available() || !ctx.channel_open(peer, rtc::ChannelKind::Control)) return false;
  const auto caps = ctx.caps(peer);
  return caps && caps->control && caps->controlHeldSyncV1;
}

void ShareControl::reset_input() {
  held = {};
  input_active = false;
}

void ShareControl::apply_share_actions(ModuleContext& ctx, const ShareRules& rules, const ShareActions& actions) {
  for (const ShareAction& action : actions) {
    std::visit(
        [&](const auto& a) {
          using A = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<A, ShareAction::SendStart>) {
            const proto::CtlMessage message{a.start};
            if (a.to) ctx.send_ctl(*a.to, message);
            else send_ctl_to_all(ctx, message);
          } else if constexpr (std::is_same_v<A, ShareAction::SendStop>) {
            send_ctl_to_all(ctx, proto::CtlMessage{proto::ShareStop{a.id}});
          } else if constexpr (std::is_same_v<A, ShareAction::SendPause>) {
            send_ctl_to_all(ctx, proto::CtlMessage{proto::SharePause{a.id, a.on}});
          } else if constexpr (std::is_same_v<A, ShareAction::LocalEnded>) {
            media.detach(ctx);
          }
          // The state event below carries the other actions' effect.
        },
        action.value);
  }
  media.apply(ctx, rules);
  ShareGlueEvent::ShareState state;
  if (const ShareRecord* current = rules.current_record()) state.current = *current;
  state.local_state = rules.local_state();
  state.local_share_id = rules.local_share_id();
  state.paused = media.paused;
  state.quality = media.quality;
  events.push_back({state});
}

void ShareControl::apply_share_state(ModuleContext& ctx, const ShareRules& rules) {
  const ControlSnapshot before = control.snapshot();
  for (ControlSend& send : control.reconcile(ctx.own_id(), control_share(rules)))
    ctx.send_ctl(send.peer, std::move(send.message));
  if (control.snapshot() != before) {
    reset_input();
    watchdog_armed = false;
    publish_state();
  }
}

void ShareControl::release_stale_control(ModuleContext& ctx, const ShareRules& rules) {
  if (!watchdog_armed || !is_due(watchdog_at, ctx.now())) return;
  watchdog_armed = false;
  if (auto send = control.release_control(ctx.own_id(), control_share(rules))) {
    reset_input();
    ctx.send_ctl(send->peer, std::move(send->message));
    publish_state();
  }
}

void ShareControl::publish_state() { events.push_back({ShareGlueEvent::Snapshot{control.snapshot()}}); }

}  // namespace qev::session
