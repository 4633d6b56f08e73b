// The visitor's answer to a call-back request: the personal room's code sent
// to the host that asked. The Calls lock is not held while the personal door
// opens, so the call and the request are checked again afterwards.
#include "qev/app/calls/door_task.hpp"

#include "qev/app/calls/invites.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/surface/app_state.hpp"

namespace qev::app::calls {

namespace {

using tavro::support::Err;

inline constexpr std::string_view kNoChallenge = "Es gibt keine aktuelle Rückrufanfrage.";
inline constexpr std::string_view kChallengeConflict =
    "Mehrere Rückrufanfragen sind gleichzeitig eingegangen.";
inline constexpr std::string_view kChallengeExpired = "Die Anfrage ist abgelaufen.";
inline constexpr std::string_view kChallengeBusy = "Die Rückrufanfrage wird bereits verarbeitet.";
inline constexpr std::string_view kChallengeGone = "Die Rückrufanfrage ist nicht mehr verfügbar.";
inline constexpr std::string_view kCallGone = "Der Anruf ist nicht mehr bereit.";

// Alone in the expected call and connected.
bool alone_in_call(const state::AppSnapshot& s, std::string_view expected) {
  return s.me.id == expected && s.join.state == forms::JoinState::InCall &&
         s.signaling.state == forms::SignalingState::Connected && s.roster.empty();
}

// ... with the request shown.
bool waiting_holds(const state::AppSnapshot& s, std::string_view expected) {
  return alone_in_call(s, expected) && s.join.door_challenge_pending;
}

// Kept across the wait for the door: a copy of the request and the generation of its call, to
// compare once the lock is held again.
struct Remembered {
  std::uint64_t generation = 0;
  WaitingDoorChallenge challenge;
};

// The generation alone is not enough, since a request can be replaced within one call. The
// responding mark is left out of the comparison because it describes our progress and not the
// request.
bool same_request(const CallState& state, const Remembered& r) {
  if (state.generation != r.generation || !state.waiting_challenge) return false;
  const auto& w = *state.waiting_challenge;
  return w.peer == r.challenge.peer && w.request == r.challenge.request &&
         w.deadline == r.challenge.deadline;
}

}  // namespace

// The first locked step claims the request by marking it as responding; the second sends the code
// or gives the claim back. An empty outcome can also mean that the request lapsed during the wait
// and nothing was sent.
boost::asio::awaitable<Outcome> respond_waiting_door_challenge(surface::App& app) {
  auto got = Calls::get(app);
  if (!got) co_return Err(got.error());
  auto calls = std::move(got).value();
  auto st = app.managed().get<state::AppState>();
  if (!st) co_return Err(std::string(kNotReady));
  // Taken once at the start. The checks before and after the wait compare with this id, so a
  // changed one makes them fail.
  const std::string expected = st->snapshot().me.id;
  Remembered remembered;
  {
    auto guard = co_await calls->lock();
    CallState& state = calls->state();
    const auto s = st->snapshot();
    const auto now = calls->clock().now();
    // A conflict drops the waiting request and its pending flag with it: the
    // window is asked before the flag, or its answer could never be given.
    if (alone_in_call(s, expected) && state.challenge_retry_after &&
        *state.challenge_retry_after > now)
      co_return Err(std::string(kChallengeConflict));
    if (!waiting_holds(s, expected) || s.join.door_challenge_responding)
      co_return Err(std::string(kNoChallenge));
    if (!state.waiting_challenge) co_return Err(std::string(kNoChallenge));
    // A deadline equal to the current time already counts as expired.
    if (state.waiting_challenge->deadline <= now) {
      state.waiting_challenge.reset();
      state.waiting_challenge_failed = true;
      // The flags repeat the state just set: nothing waiting, nothing being answered, the last
      // request failed. State and snapshot have to change together.
      set_door_challenge_flags(app, expected, false, false, true);
      co_return Err(std::string(kChallengeExpired));
    }
    if (state.waiting_challenge->responding) co_return Err(std::string(kChallengeBusy));
    // Set before the lock is given up, so a second answer started during the wait is turned away.
    state.waiting_challenge->responding = true;
    state.waiting_challenge_failed = false;
    remembered = Remembered{state.generation, *state.waiting_challenge};
    if (!set_door_challenge_flags(app, expected, true, true, false)) {
      // The claim is taken back, or a later try would be refused as busy.
      if (same_request(state, remembered)) state.waiting_challenge->responding = false;
      co_return Err(std::string(kChallengeGone));
    }
  }
  auto code = co_await open_personal_door(app);
  auto guard = co_await calls->lock();
  CallState& state = calls->state();
  if (!code) {
    // If the request is gone or replaced, the door's error no longer matters to it and its
    // successor is left alone.
    if (!same_request(state, remembered)) co_return Outcome{};
    state.waiting_challenge->responding = false;
    state.waiting_challenge_failed = false;
    // The request goes back to waiting and can be answered again until its deadline.
    set_door_challenge_flags(app, expected, true, false, false);
    co_return Err(code.error());
  }
  // Snapshot and time are read afresh, as those of the first step date from before the wait.
  const auto s = st->snapshot();
  const auto now = calls->clock().now();
  const bool still = same_request(state, remembered) && state.waiting_challenge->responding &&
                     !(state.challenge_retry_after && *state.challenge_retry_after > now) &&
                     waiting_holds(s, expected) && s.join.door_challenge_responding;
  if (!still) {
    // The host came in meanwhile (or the call changed): nothing to send.
    if (same_request(state, remembered)) {
      // Only the remembered request is dropped here; one that arrived during the wait keeps its
      // place and its flags.
      state.waiting_challenge.reset();
      state.waiting_challenge_failed = false;
      set_door_challenge_flags(app, expected, false, false, false);
    }
    co_return Outcome{};
  }
  // Checked again because opening the door can outlast the deadline: a request due at 10 s,
  // claimed at 8 s, is not sent at 11 s.
  if (state.waiting_challenge->deadline <= now) {
    state.waiting_challenge.reset();
    state.waiting_challenge_failed = true;
    set_door_challenge_flags(app, expected, false, false, true);
    co_return Err(std::string(kChallengeExpired));
  }
  if (!state.engine) {
    state.waiting_challenge->responding = false;
    state.waiting_challenge_failed = false;
    set_door_challenge_flags(app, expected, true, false, false);
    co_return Err(std::string(kCallGone));
  }
  // The request stays in place, still marked as responding, so the same one is not answered twice.
  state.engine->send(engine::cmd::RespondDoorChallenge{
      remembered.challenge.peer, code.value().str(), remembered.challenge.request});
  co_return Outcome{};
}

}  // namespace qev::app::calls
