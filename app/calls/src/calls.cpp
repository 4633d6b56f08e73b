/*
 * Engine commands for the running call pass through here. The shared Calls object is looked up in
 * the app, its lock is taken, and the command goes to the engine kept in the guarded call state. A
 * mute changes the local media and the muted flag before the engine hears of it. send_to_engine
 * takes no lock itself, so its callers must already hold it.
 */
#include "qev/app/calls/calls.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace qev::app::calls {

Calls::Calls(boost::asio::any_io_executor runtime, FrameLive frame_live)
    : runtime_(std::move(runtime)), frame_live_(std::move(frame_live)) {}

tavro::support::Result<std::shared_ptr<Calls>, std::string> Calls::get(surface::App& app) {
  if (auto calls = app.managed().get<Calls>()) return calls;
  return tavro::support::Err(std::string(kNotReady));
}

Outcome Calls::send_to_engine(CallState& state, EngineCommand command) {
  if (!state.engine) return tavro::support::Err(std::string(kNoCall));
  if (const auto* mute = std::get_if<engine::cmd::SetMuted>(&command)) {
    const bool m = mute->muted;
    state.muted = m;
    // Transcription and camera first: nothing of a muted call may keep
    // listening or sending once the session is told.
    if (m && state.media.stop_transcription) state.media.stop_transcription();
    // Called for mute and unmute alike, while an unmute does not start transcription again.
    if (state.media.camera_muted) state.media.camera_muted(m);
    if (const auto& local = state.engine->local_media()) local->set_muted(m);
  }
  state.engine->send(std::move(command));
  return {};
}

boost::asio::awaitable<Outcome> Calls::send_simple(std::shared_ptr<Calls> calls,
                                                   EngineCommand command) {
  auto guard = co_await calls->lock();
  const auto* mute = std::get_if<engine::cmd::SetMuted>(&command);
  // Worked out before the command is moved away, because mute points into it.
  const bool unmute = mute && !mute->muted;
  auto sent = send_to_engine(calls->state(), std::move(command));
  if (!sent) co_return sent;
  if (unmute && calls->state().media.recording_microphone)
    co_await calls->state().media.recording_microphone();
  co_return Outcome{};
}

bool Calls::set_identity_for_call(std::string_view call_id, EngineCommand command) {
  auto guard = lock_blocking();
  // A command meant for an earlier call is dropped: with call identity "a", a call_id of "b"
  // returns false and sends nothing.
  if (!state_.engine || !state_.call_identity || *state_.call_identity != call_id) return false;
  state_.engine->send(std::move(command));
  return true;
}

boost::asio::awaitable<Outcome> require_call_service(surface::App& app, EngineCommand command) {
  auto calls = Calls::get(app);
  if (!calls) co_return tavro::support::Err(calls.error());
  co_return co_await Calls::send_simple(std::move(calls).value(), std::move(command));
}

}  // namespace qev::app::calls
