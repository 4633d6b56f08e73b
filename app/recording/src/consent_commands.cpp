/*
 * Turns the page's consent and retry commands into messages to the call's engine and calls into
 * the recordings library. Each consent command carries the call and generation the page was
 * showing; under the Calls lock these are compared with the live call and a snapshot taken there,
 * so a click meant for an earlier call has no effect. A command that no longer fits ends as a
 * success that did nothing, while a malformed round, unavailable recording, a missing call service
 * or a failed send is reported as an error.
 */
#include "qev/app/recording/consent_commands.hpp"

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/recording/library.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/proto/uuid.hpp"

namespace qev::app::recording {

using forms::RecordingConsentState;
using tavro::support::err;

namespace {

// Without a managed AppState this gives a default-constructed snapshot, so callers need no null
// case of their own.
state::AppSnapshot consent_snapshot(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  return st ? st->snapshot() : state::AppSnapshot{};
}

// A snapshot without a consent section matches no state. Callers therefore put this test ahead of
// any use of recording_consent-> in the same condition.
bool consent_in(const state::AppSnapshot& s, std::initializer_list<RecordingConsentState> states) {
  if (!s.recording_consent) return false;
  return std::find(states.begin(), states.end(), s.recording_consent->state) != states.end();
}

// Runs `body` with the call service's state under its lock and a copy of the
// snapshot taken then; the not-ready text without a call service.
template <class Body>
boost::asio::awaitable<calls::Outcome> under_call_lock(surface::App& app, Body body) {
  auto found = calls::Calls::get(app);
  if (!found) co_return err(found.error());
  auto service = std::move(found).value();
  // The snapshot is copied only once the lock is held, so body sees it beside a call state that no
  // other lock holder is changing. The guard lives until body has returned.
  auto guard = co_await service->lock();
  co_return body(service->state(), consent_snapshot(app));
}

}  // namespace

// Generations are compared as decimal text, and all three must agree: with call.generation at 7, a
// page sending "6" is refused even when the snapshot already says "7". Starting a round also needs
// connected signaling; answering and stopping do not ask for it.
bool current_call_matches(const calls::CallState& call, const state::AppSnapshot& snapshot,
                          std::string_view expected_call, std::string_view expected_generation,
                          bool need_connected) {
  if (!call.engine || call.engine->participant_id() != expected_call) return false;
  const std::string generation = std::to_string(call.generation);
  return snapshot.call_generation == generation && expected_generation == generation &&
         snapshot.me.id == expected_call && snapshot.join.state == forms::JoinState::InCall &&
         (!need_connected || snapshot.signaling.state == forms::SignalingStatus::Connected);
}

boost::asio::awaitable<calls::Outcome> start_recording_consent(surface::App& app,
                                                               std::string expected_call,
                                                               std::string expected_generation) {
  // Whether Gofa on this machine takes meetings, looked at afresh where the
  // recordings library runs.
  if (app.managed().get<RecordingLibrary>())
    co_await calls::run_blocking([&app] { return refresh_recording_available(app); });
  // Read after the refresh above has finished, and before the Calls lock is taken, so the lock is
  // not held during that blocking work. Without a library the flag counts as it stands.
  if (!consent_snapshot(app).recording_available) co_return err(std::string(kRecordingNeedsGofa));
  co_return co_await under_call_lock(
      app, [&](calls::CallState& call, const state::AppSnapshot& snap) {
        // A round starts only from Idle or Stopped, so a second click that finds one under way
        // sends nothing.
        if (!current_call_matches(call, snap, expected_call, expected_generation, true) ||
            !consent_in(snap, {RecordingConsentState::Idle, RecordingConsentState::Stopped}))
          return calls::Outcome{};
        return calls::Calls::send_to_engine(call, engine::cmd::StartRecordingConsent{});
      });
}

boost::asio::awaitable<calls::Outcome> respond_recording_consent(surface::App& app,
                                                                 std::string expected_call,
                                                                 std::string expected_generation,
                                                                 std::string round, bool accept) {
  const auto parsed = proto::Uuid::parse(round);
  if (!parsed) co_return err(std::string(kBadRound));
  // The round is compared in the form the parsed id prints, not in the spelling the page sent.
  const std::string text = parsed->to_string();
  co_return co_await under_call_lock(
      app, [&](calls::CallState& call, const state::AppSnapshot& snap) {
        const auto& c = snap.recording_consent;
        // An answer counts only for a round that is not the local user's own and still waits for
        // their reply. Once the flag is cleared below, a repeated click ends here.
        if (!current_call_matches(call, snap, expected_call, expected_generation, false) ||
            !consent_in(snap, {RecordingConsentState::Requesting, RecordingConsentState::Paused}) ||
            c->mine || !c->local_needs_answer || c->round != text)
          return calls::Outcome{};
        auto sent = calls::Calls::send_to_engine(
            call, engine::cmd::RespondRecordingConsent{accept, *parsed});
        // Returning here leaves the prompt in place after a failed send, so the user can answer
        // again.
        if (!sent) return sent;
        // The page stops asking at once, before the session's next report.
        if (auto st = app.managed().get<state::AppState>())
          app.events().emit_snapshot(st->update([&](state::AppSnapshot& s) {
            // The update works on the current snapshot, not on the copy checked above, so call,
            // participant and round are tested again before the flag is touched.
            if (s.call_generation == expected_generation && s.me.id == expected_call &&
                s.recording_consent && s.recording_consent->round == text)
              s.recording_consent->local_needs_answer = false;
          }));
        return calls::Outcome{};
      });
}

boost::asio::awaitable<calls::Outcome> stop_recording_consent(surface::App& app,
                                                              std::string expected_call,
                                                              std::string expected_generation,
                                                              std::string round) {
  const auto parsed = proto::Uuid::parse(round);
  if (!parsed) co_return err(std::string(kBadRound));
  co_return co_await under_call_lock(
      app, [&](calls::CallState& call, const state::AppSnapshot& snap) {
        // Only a round marked as mine can be stopped, and its id must match, so a late click
        // cannot end a newer round.
        if (!current_call_matches(call, snap, expected_call, expected_generation, false) ||
            !consent_in(snap, {RecordingConsentState::Requesting, RecordingConsentState::Active,
                               RecordingConsentState::Paused}) ||
            !snap.recording_consent->mine || snap.recording_consent->round != parsed->to_string())
          return calls::Outcome{};
        return calls::Calls::send_to_engine(call, engine::cmd::StopRecordingConsent{*parsed});
      });
}

void bind_recording_commands(surface::App& app, commands::Dispatch& dispatch) {
  using commands::arg;
  using commands::Call;
  // Arguments are read before the call is moved into run_command. The first one that cannot be
  // read fails the reply, and nothing is run.
  dispatch.bind("start_recording_consent", [&app](Call call) {
    auto expected = arg<std::string>(call, "expectedCall");
    if (!expected) return call.reply.fail(expected.error());
    auto generation = arg<std::string>(call, "expectedCallGeneration");
    if (!generation) return call.reply.fail(generation.error());
    calls::run_command(app, std::move(call),
                       [&app, e = std::move(expected).value(), g = std::move(generation).value()] {
                         // The strings are copied into the coroutine's own parameters, so they
                         // stay valid across its waits.
                         return start_recording_consent(app, e, g);
                       });
  });
  // Answering and stopping share three arguments, so one loop binds both; accept is read only for
  // an answer and plays no part in a stop.
  for (const bool respond : {true, false}) {
    dispatch.bind(respond ? "respond_recording_consent" : "stop_recording_consent", [&app, respond](
                                                                                        Call call) {
      auto expected = arg<std::string>(call, "expectedCall");
      if (!expected) return call.reply.fail(expected.error());
      auto generation = arg<std::string>(call, "expectedCallGeneration");
      if (!generation) return call.reply.fail(generation.error());
      auto round = arg<std::string>(call, "round");
      if (!round) return call.reply.fail(round.error());
      bool accept = false;
      if (respond) {
        auto a = arg<bool>(call, "accept");
        if (!a) return call.reply.fail(a.error());
        accept = a.value();
      }
      calls::run_command(app, std::move(call),
                         [&app, respond, accept, e = std::move(expected).value(),
                          g = std::move(generation).value(), r = std::move(round).value()] {
                           return respond ? respond_recording_consent(app, e, g, r, accept)
                                          : stop_recording_consent(app, e, g, r);
                         });
    });
  }
  // Runs in the handler itself rather than through run_command, and replies as soon as
  // retry_session returns, with its error or null.
  dispatch.bind("retry_meeting_recording", [&app](Call call) {
    auto id = commands::arg<std::string>(call, "id");
    if (!id) return call.reply.fail(id.error());
    if (auto retried = retry_session(app, *id); !retried) return call.reply.fail(retried.error());
    call.reply.ok(nullptr);
  });
}

}  // namespace qev::app::recording
