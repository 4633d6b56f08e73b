// The link's task loop: inputs, connection events, timers and the quality poll.
#include <algorithm>

#include "peer_link.hpp"
#include "qev/core/ice_policy.hpp"
#include "qev/log/diag.hpp"

namespace qev::session::impl {

namespace asio = boost::asio;
using namespace rtc;

namespace {

// Type numbers from 4 upwards all read as "unknown", so the index stays inside the table.
std::string_view candidate_type_name(std::uint8_t type) {
  static constexpr std::string_view kNames[] = {"host", "srflx", "prflx", "relay", "unknown"};
  return kNames[std::min<std::uint8_t>(type, 4)];
}

// The enum's value is the index here and in the three functions below: each table has to keep the
// order and length of its enum.
std::string_view signaling_name(SignalingState s) {
  static constexpr std::string_view kNames[] = {"stable", "haveLocalOffer", "haveLocalPrAnswer",
                                                "haveRemoteOffer", "haveRemotePrAnswer", "closed"};
  return kNames[static_cast<std::size_t>(s)];
}
std::string_view ice_name(IceConnectionState s) {
  static constexpr std::string_view kNames[] = {"new", "checking", "connected", "completed",
                                                "failed", "disconnected", "closed"};
  return kNames[static_cast<std::size_t>(s)];
}
std::string_view gathering_name(IceGatheringState s) {
  static constexpr std::string_view kNames[] = {"new", "gathering", "complete"};
  return kNames[static_cast<std::size_t>(s)];
}
std::string_view connection_name(PeerConnectionState s) {
  static constexpr std::string_view kNames[] = {"new", "connecting", "connected", "disconnected", "failed", "closed"};
  return kNames[static_cast<std::size_t>(s)];
}

// The rules number failed and disconnected the other way round.
IceState to_rules(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::Failed: return IceState::Failed;
    case IceConnectionState::Disconnected: return IceState::Disconnected;
    // The cast holds only while the remaining states have the same number in both enums.
    default: return static_cast<IceState>(static_cast<std::uint8_t>(s));
  }
}

bool is_up(IceConnectionState s) { return s == IceConnectionState::Connected || s == IceConnectionState::Completed; }

// The media slot of a remote track: mid "0" audio, "1" camera, "2" screen.
std::optional<std::uint8_t> remote_slot(const RemoteTrack& track) {
  // The slot needs a one-character mid whose digit agrees with the media kind: "2" on a video
  // track gives 2, while "2" on an audio track gives nothing.
  if (!track.mid || track.mid->size() != 1) return std::nullopt;
  const char c = (*track.mid)[0];
  if (c == '0' && track.kind == MediaKind::Audio) return 0;
  if ((c == '1' || c == '2') && track.kind == MediaKind::Video) return static_cast<std::uint8_t>(c - '0');
  return std::nullopt;
}

bool is_up_rules(IceState s) { return s == IceState::Connected || s == IceState::Completed; }

// Only these three states have an ICE counterpart that matters to recovery; for the others the
// caller leaves the ICE state as it was.
std::optional<IceConnectionState> ice_from_connection(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Connected: return IceConnectionState::Connected;
    case PeerConnectionState::Disconnected: return IceConnectionState::Disconnected;
    case PeerConnectionState::Failed: return IceConnectionState::Failed;
    default: return std::nullopt;
  }
}

}  // namespace

// Feeds an ICE state to the recovery ladder and runs the actions it answers with. Besides real ICE
// events, on_event calls it with a state derived from the connection state, and once more when the
// Ctl channel opens under ICE that is already up.
asio::awaitable<void> PeerLink::on_ice_state(IceConnectionState state) {
  const SessionTime t = now();
  if (is_up(state)) relay_stage_deadline.reset();
  IceState mapped = to_rules(state);
  // Connected ICE under a handshake that never finishes would reset the
  // ladder and then hang with no Ctl channel: until that channel opens the
  // ladder keeps counting as if the connection were still being checked.
  ice_up_held = is_up(state) && !ctl_open;
  if (ice_up_held) mapped = IceState::Checking;
  const auto steps = negotiation.recovery.on_ice_state(t, mapped);
  // The handshake gets its own grace once per connection, so a slow one is
  // not cut short by a deadline armed long before ICE came up.
  if (ice_up_held && !handshake_grace_given) {
    handshake_grace_given = true;
    auto& deadline = negotiation.recovery.deadline;
    // The maximum can only move the deadline later, so a longer one already set by the ladder is
    // kept.
    if (deadline) deadline = std::max(*deadline, after(t, kRecoveryGrace));
  }
  if (is_up(state)) negotiation.renegotiation_requested = false;
  {
    PeerActions next = apply_recovery(steps, t);
    co_await execute(std::move(next));
  }
  if (state == IceConnectionState::Failed) {
    // The ladder's own actions have run by now. add_relay_stage returns no actions if the stage
    // was added before or no relay is configured, so repeated failures do not rebuild for it
    // again.
    PeerActions next = add_relay_stage();
    co_await execute(std::move(next));
  }
}

// Members are initialised in the order of their declaration, and negotiation is declared first: it
// reads context and id before the later initialisers move them away. Moving its declaration below
// peer_id or ctx would make it read moved-from values.
PeerLink::PeerLink(std::shared_ptr<const LinkContext> context, std::string id, std::uint64_t number,
                   ReportSink sink, std::shared_ptr<LinkShared> sh)
    : negotiation(Negotiation::create(context->clock->now(), context->own_id, id)),
      peer_id(std::move(id)),
      ctx(std::move(context)),
      reports(std::move(sink)),
      shared(std::move(sh)),
      link_number(number) {}

// Each report carries the link number and the incarnation current at this moment, so its receiver
// can tell which connection it speaks of. Without a sink the event is dropped.
void PeerLink::report(PeerLinkEvent::Value event) {
  if (reports) reports(PeerLinkReport{peer_id, PeerLinkEvent{std::move(event)}, link_number, incarnation});
}

// The earliest of the ladder's, the relay stage's and the statistics deadline, or nothing when
// none is armed, in which case next_input sleeps until it is woken.
std::optional<SessionTime> PeerLink::next_deadline() const {
  std::optional<SessionTime> next = negotiation.recovery.next_deadline();
  for (const auto& d : {relay_stage_deadline, stats_deadline})
    if (d) next = next ? std::min(*next, *d) : *d;
  return next;
}

// Looks through four sources (commands, connection events, the outbox flag, deadlines) and returns
// the first input found. With all of them empty it waits and then looks again, since a wake-up
// says only that something changed, not what.
asio::awaitable<Input> PeerLink::next_input() {
  using K = Input::Kind;
  for (;;) {
    // A random start keeps a source that is always busy from starving the others: a start of 2
    // looks at the outbox, deadlines, commands and connection events in that order.
    const int start = static_cast<int>(rng() % 4);
    for (int i = 0; i < 4; ++i) {
      switch ((start + i) % 4) {
        case 0: {
          std::lock_guard lock(shared->commands_mu);
          if (!shared->commands.empty()) {
            Input in{K::Command, std::move(shared->commands.front()), std::nullopt};
            shared->commands.pop_front();
            co_return in;
          }
          // Checked only once the queue is empty, so commands queued before the handle went away
          // still run.
          if (shared->sender_gone) co_return Input{K::CommandsClosed, std::nullopt, std::nullopt};
          break;
        }
        case 1: {
          if (!bundle) break;
          std::optional<RtcPeerEvent> event;
          // Events in pending were taken out of the queue earlier by
          // drop_covered_negotiation_requests, so they are older and go first.
          if (!bundle->pending.empty()) {
            event = std::move(bundle->pending.front());
            bundle->pending.pop_front();
          } else {
            std::lock_guard lock(bundle->queue->mu);
            if (!bundle->queue->events.empty()) {
              event = std::move(bundle->queue->events.front());
              bundle->queue->events.pop_front();
            } else if (bundle->queue->closed) {
              // Reached only when the queue is drained: events that arrived before the sink went
              // away are handled before the closing is.
              co_return Input{K::RtcClosed, std::nullopt, std::nullopt};
            }
          }
          if (!event) break;
          // Taking an event out settles what the sink counted for it.
          if (auto* m = std::get_if<ChannelMessage>(&*event)) bundle->queue->queued_bytes.fetch_sub(m->data.size());
          // Pairs with begin_change in SinkState::handle, which ran when the sink received this
          // event.
          if (std::holds_alternative<IceConnectionChanged>(*event)) bundle->epoch->complete_change();
          co_return Input{K::Rtc, std::nullopt, std::move(event)};
        }
        case 2:
          // The flag is cleared before the flush runs, so one set during the flush is found by a
          // later scan.
          if (shared->outbox_wake.exchange(false)) co_return Input{K::OutboxWake, std::nullopt, std::nullopt};
          break;
        default: {
          const auto d = next_deadline();
          if (d && is_due(*d, now())) co_return Input{K::Deadline, std::nullopt, std::nullopt};
          break;
        }
      }
    }
    using namespace asio::experimental::awaitable_operators;
    // Operands are named: g++ 12 may destroy temporaries of a co_await twice.
    auto woken = shared->waker->wait();
    // A notify that falls between the scan and this wait is not lost, because the waker's channel
    // holds one. If the sleep ends first, the next scan finds the deadline due.
    if (const auto d = next_deadline()) {
      auto sleep = ctx->clock->sleep_until(*d);
      auto either = std::move(woken) || std::move(sleep);
      co_await std::move(either);
    } else {
      co_await std::move(woken);
    }
  }
}

// The worker's whole life: it makes the first offer, then handles one input at a time, so no two
// handlers overlap. It ends when a command says so or the sender is gone; losing a connection does
// not end it.
asio::awaitable<void> PeerLink::run() {
  {
    PeerActions next = negotiation.first_offer();
    co_await execute(std::move(next));
  }
  for (bool done = false; !done;) {
    Input in = co_await next_input();
    switch (in.kind) {
      case Input::Kind::Command: done = co_await on_command(std::move(*in.command)); break;
      case Input::Kind::CommandsClosed: done = true; break;
      case Input::Kind::OutboxWake: flush_control_input(); break;
      case Input::Kind::Rtc: co_await on_event(std::move(*in.event)); break;
      case Input::Kind::RtcClosed: on_rtc_closed(); break;
      case Input::Kind::Deadline: co_await on_deadline(); break;
    }
  }
  // The connection is taken down before LinkClosed is reported. Commands pushed until
  // close_receiver are still accepted but released without running; from then on a push returns
  // false.
  teardown();
  report(PeerLinkEvent::LinkClosed{});
  shared->close_receiver();
}

void PeerLink::on_rtc_closed() {
  // Taking the bundle out of the member stops next_input from looking at its queue, which is
  // closed and empty and would otherwise yield RtcClosed again and again. The bundle's destructor
  // revokes the epoch when this function returns.
  auto b = std::move(bundle);
  if (!b) return;
  b->control_closed->store(true);
  report(PeerLinkEvent::ChannelState{false, ChannelKind::Control});
}

asio::awaitable<void> PeerLink::on_event(RtcPeerEvent event) {
  // The sink sets this flag at once, ahead of events still waiting in the queue. The closing is
  // therefore reported here one time per bundle, and Control events queued behind it are
  // swallowed; events of other kinds go on to be handled.
  if (bundle && bundle->control_closed->load()) {
    if (!bundle->closed_reported) {
      bundle->closed_reported = true;
      report(PeerLinkEvent::ChannelState{false, ChannelKind::Control});
    }
    if (auto* cs = std::get_if<ChannelStateChanged>(&event); cs && cs->channel == ChannelKind::Control) co_return;
    if (auto* m = std::get_if<ChannelMessage>(&event); m && m->channel == ChannelKind::Control) co_return;
  }
  if (auto* e = std::get_if<SignalingChanged>(&event)) {
    QEV_DIAG(Info, log::diag::area::ice, log::diag::event::rtc_signaling, signaling_name(e->state))
        .msg("RTC signaling state");
  } else if (auto* e = std::get_if<IceConnectionChanged>(&event)) {
    QEV_DIAG(Info, log::diag::area::ice, log::diag::event::connection, ice_name(e->state))
        .msg("ICE connection state");
    co_await on_ice_state(e->state);
  } else if (auto* e = std::get_if<IceGatheringChanged>(&event)) {
    QEV_DIAG(Info, log::diag::area::ice, log::diag::event::gathering, gathering_name(e->state))
        .msg("ICE gathering state");
  } else if (auto* e = std::get_if<ConnectionChanged>(&event)) {
    QEV_DIAG(Info, log::diag::area::ice, log::diag::event::peer_connection, connection_name(e->state))
        .msg("peer connection state");
    // The stack computes the ICE connection state from media transports only,
    // so a connection without media never reports one: the connection state
    // stands in for it whenever the two disagree.
    if (const auto ice = ice_from_connection(e->state);
        ice && to_rules(*ice) != negotiation.recovery.ice_state &&
        !(is_up(*ice) && (ice_up_held || is_up_rules(negotiation.recovery.ice_state))))
      co_await on_ice_state(*ice);
  } else if (auto* e = std::get_if<LocalCandidate>(&event)) {
    on_local_candidate(std::move(e->candidate));
  } else if (std::holds_alternative<rtc::NegotiationNeeded>(event)) {
    {
      PeerActions next = negotiation.on_negotiation_needed();
      co_await execute(std::move(next));
    }
  } else if (auto* e = std::get_if<SelectedPairChanged>(&event)) {
    // The numbers index candidate_type_name, where 3 is "relay" and 4 or more "unknown". One
    // relayed end is enough: local 0 with remote 3 counts as a relay path, while local 0 with
    // remote 5 is logged as "unknown" and reported as not relayed.
    const bool relay = e->local == 3 || e->remote == 3;
    const bool unknown = e->local >= 4 || e->remote >= 4;
    QEV_DIAG(Info, log::diag::area::ice, log::diag::event::selected_pair,
             relay ? "relay" : unknown ? "unknown" : "direct")
        .text("local_type", candidate_type_name(e->local))
        .text("remote_type", candidate_type_name(e->remote))
        .msg("selected ICE candidate types");
    report(PeerLinkEvent::PathKind{relay});
  } else if (auto* e = std::get_if<RemoteTrack>(&event)) {
    if (const auto slot = remote_slot(*e); slot && peer) attach_remote_media(*peer, *slot, e->handle);
  } else if (auto* e = std::get_if<ChannelStateChanged>(&event)) {
    on_channel_state(e->channel, e->state);
    // ICE came up earlier but was held back from the ladder. With ctl_open now true the same state
    // passes through as Connected and clears ice_up_held, so this replay happens once.
    if (ctl_open && ice_up_held) co_await on_ice_state(IceConnectionState::Connected);
  } else if (auto* e = std::get_if<ChannelMessage>(&event)) {
    report(PeerLinkEvent::ChannelData{std::move(e->data), e->binary,
                                      bundle ? bundle->control_closed : nullptr, e->channel});
  } else if (auto* e = std::get_if<ChannelLowWater>(&event)) {
    if (e->channel == ChannelKind::Control) flush_control_input();
    else report(PeerLinkEvent::ChannelWritable{e->channel});
  }
}

// More than one deadline may be due at once, so each is tested against the same time t. The ladder
// is asked first, and its actions may change the connection, which is why peer is tested again in
// each step below.
asio::awaitable<void> PeerLink::on_deadline() {
  SessionTime t = now();
  {
    PeerActions next = apply_recovery(negotiation.recovery.on_deadline(t), t);
    co_await execute(std::move(next));
  }
  if (relay_stage_deadline && is_due(*relay_stage_deadline, t)) {
    relay_stage_deadline.reset();
    // The connection is asked for its present state, as an event that would have disarmed the
    // deadline may still be queued.
    if (!peer || !is_up(peer->ice_connection_state())) {
      PeerActions next = add_relay_stage();
      co_await execute(std::move(next));
    }
  }
  if (stats_deadline && is_due(*stats_deadline, t)) {
    stats_deadline.reset();
    if (peer) co_await poll_stats(t);
    // Counted from the end of the sampling, so slow samples do not pile up: a poll due at 10 s
    // that takes 0.5 s puts the next at 12.5 s. Without a connection the timer stays disarmed.
    if (peer) stats_deadline = after(now(), kStatsInterval);
  }
}

asio::awaitable<void> PeerLink::poll_stats(SessionTime) {
  // This copy keeps the connection alive while the coroutine is suspended, since the sampling task
  // works on a reference to it.
  auto p = peer;
  auto task = stats_source().sample(*p);
  auto sample = co_await with_timeout(std::move(task));
  // The outer optional is empty after a time-out, the inner one when the source had no sample.
  // Both leave the baseline and the quality as they were.
  if (!sample || !*sample) co_return;
  const LinkStats& s = **sample;
  // next_quality returns a value only when there is a new level to tell, so an unchanged quality
  // is not reported every interval.
  if (auto level = next_quality(quality_baseline, {s.audio_packets_received, s.audio_packets_lost, s.round_trip_seconds},
                                quality)) {
    quality = *level;
    report(PeerLinkEvent::Quality{quality});
  }
}

}  // namespace qev::session::impl
