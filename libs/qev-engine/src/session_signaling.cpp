/*
 * Turns signaling client events into session state, logs and queued session events. Each notice
 * passes through one handler; inbound envelopes go on to dispatch, which checks the room before
 * routing them, while a lost, closed or renewed connection ends the open door items. The
 * connection flags shared by these branches decide whether a terminal error is retried, shown as a
 * state or ends the call. Only that last case returns a value from the handler.
 */
#include <algorithm>

#include "qev/log/diag.hpp"
#include "qev/log/log.hpp"
#include "session.hpp"
#include "session_sweeps.hpp"

namespace qev::engine::impl {

namespace {

// The four-iterator form of std::equal also compares lengths, so a prefix never matches. Only
// ASCII letters are folded: "Room-A" equals "room-a", while other bytes must be identical.
bool same_room(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool room_full(const SignalingError& e) { return e.kind == signal::SignalingErrorKind::RoomFull; }

}  // namespace

// Returns true only for a challenge that was newly recorded. Nothing is evicted here, so once the
// list is at its total limit even a new sender is refused.
bool remember_door_challenge(std::deque<SeenChallenge>& seen, std::string_view sender,
                             const std::array<std::uint8_t, 32>& nonce) {
  if (seen.size() >= kSeenChallengeLimit) return false;
  std::size_t from_sender = 0;
  for (const auto& s : seen) {
    if (s.sender != sender) continue;
    // A nonce counts as repeated only for the same sender; two senders may use equal nonces.
    if (s.nonce == nonce) return false;
    ++from_sender;
  }
  if (from_sender >= kSeenChallengesPerSender) return false;
  seen.push_back({std::string(sender), nonce});
  return true;
}

void EngineSession::log_state(std::string_view state, std::optional<std::uint32_t> attempt) const {
  namespace d = log::diag;
  // Without an attempt the field is left out, which keeps "offline" distinct from an attempt
  // numbered 0.
  if (attempt) {
    QEV_INFO(log::kDiagnosticsTarget)
        .text("area", d::area::signaling)
        .text("event", d::event::connection)
        .text("state", state)
        .u64("attempt", *attempt)
        .msg("signaling state");
  } else {
    QEV_INFO(log::kDiagnosticsTarget)
        .text("area", d::area::signaling)
        .text("event", d::event::connection)
        .text("state", state)
        .msg("signaling state");
  }
}

Step EngineSession::on_signaling(SignalingEvent notice) {
  namespace e = signal::events;
  if (auto* d = std::get_if<e::Dialling>(&notice)) {
    signaling_attempt_ = d->attempt;
    log_state("connecting", d->attempt);
    // Dialling can lower the view but not raise it: 3 becomes 2, while 1 or 0 stays until a
    // connection succeeds.
    if (first_connect_pending_) signaling_view_ = std::min<std::uint8_t>(signaling_view_, 2);
    dirty_ = true;
  } else if (std::holds_alternative<e::Connected>(notice)) {
    room_full_retries_ = 0;
    renewal_due_.reset();
    // Read before the flag is set, otherwise the first connection would look like a reconnect and
    // trigger a resync.
    const bool again = connected_once_;
    connected_once_ = true;
    signaling_attempt_ = 0;
    log_state("connected", 0);
    if (first_connect_pending_) {
      ever_connected_ = true;
      signaling_view_ = 3;
    }
    dirty_ = true;
    if (again) {
      reset_signaling_view();
      for (auto& [id, peer] : peers_)
        if (!peer.link_gone && peer.ctl_open && peer.link) peer.link->post(peer_cmd::SendResync{});
    }
  } else if (auto* in = std::get_if<e::Inbound>(&notice)) {
    dispatch(std::move(in->envelope));
  } else if (std::holds_alternative<e::FrameDropped>(notice) || std::holds_alternative<e::Notice>(notice) ||
             std::holds_alternative<e::OutboxOverflow>(notice)) {
    QEV_DEBUG(kTarget).msg("a notice of the signaling client");
  } else if (std::holds_alternative<e::Disconnected>(notice) || std::holds_alternative<e::Closed>(notice)) {
    reset_signaling_view();
  } else if (auto* r = std::get_if<e::ReconnectScheduled>(&notice)) {
    reset_signaling_view();
    signaling_attempt_ = r->attempt;
    log_state("reconnecting", r->attempt);
    dirty_ = true;
  } else if (std::holds_alternative<e::GaveUp>(notice)) {
    reset_signaling_view();
    log_state("offline", std::nullopt);
    if (first_connect_pending_) signaling_view_ = 0;
    dirty_ = true;
  } else if (auto* t = std::get_if<e::Terminal>(&notice)) {
    reset_signaling_view();
    const bool full = room_full(t->error);
    // A full room is retried only before the first connection, five seconds later, until the
    // retries run out. The early return leaves the view and log untouched.
    if (full && !connected_once_ && room_full_retries_ > 0) {
      --room_full_retries_;
      renewal_due_ = session::after(now(), 5 * session::kSecond);
      return std::nullopt;
    }
    log_state("offline", std::nullopt);
    if (first_connect_pending_) {
      // Ends the call only if no connection was made while the first connect was pending;
      // otherwise the view drops to 1 and the session goes on.
      if (!ever_connected_) {
        first_connect_pending_ = false;
        return CallEnd::fatal(full ? Failure::room_full() : Failure::signaling_refused());
      }
      signaling_view_ = 1;
    }
    dirty_ = true;
  }
  return std::nullopt;
}

// Taking the items also removes them, so a Disconnected followed by ReconnectScheduled reports
// each item once.
void EngineSession::reset_signaling_view() {
  for (auto& [id, number] : take_door_requests(peers_)) push_event(ev::DoorOfferFailed{id, number});
  for (auto& [id, number] : take_door_challenges(peers_)) push_event(ev::DoorChallengeClosed{id, number});
  for (auto& [id, c] : door_challenges_pending_) push_event(ev::DoorChallengeClosed{id, c.number});
  door_challenges_pending_.clear();
}

void EngineSession::dispatch(proto::Envelope envelope) {
  using T = proto::EnvelopeType;
  if (envelope.type == T::DoorOffer || envelope.type == T::DoorChallenge) {
    // The door checks compare the room themselves.
    on_peer_envelope(envelope);
    return;
  }
  if (!same_room(envelope.roomId, context_->room_id())) return;
  switch (envelope.type) {
    case T::Presence:
      if (envelope.participants) on_presence(*envelope.participants);
      break;
    case T::Offer:
    case T::Answer:
    case T::Ice:
    case T::Reaction: on_peer_envelope(envelope); break;
    default: break;  // join, leave and error change nothing
  }
}

}  // namespace qev::engine::impl
