/*
 * Takes a call apart step by step and returns the app to its idle view. There are two ways in:
 * end_call follows a session that ended and checks its generation, while leave_call asks the
 * session to leave and also works when none is running. Both hold the Calls lock for the whole
 * teardown, because the steps share CallState across many suspension points. Callbacks and handles
 * are moved out of the state before they are used, so a repeated step finds nothing to do. Waits
 * on the session, audio, share and camera have no time limit and log warnings instead; only
 * transcription is given up after a limit.
 */
#include "qev/app/calls/teardown.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_commands.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/log/diag.hpp"
#include "qev/log/log.hpp"

namespace qev::app::calls {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// The pool is created on first use and has two threads, so a third job waits until one of them is
// free. A job that hangs takes away half of the capacity.
boost::asio::thread_pool& blocking_pool() {
  static boost::asio::thread_pool pool(2);
  return pool;
}

namespace {

constexpr auto kTranscriptionLimit = 5s;
constexpr auto kFirstWarning = 5s;
constexpr auto kWarningEvery = 30s;

// This loop never finishes by itself; logged_wait ends it by cancellation. Each wake time is built
// on the previous one rather than on the current time, so warnings come at 5, 35 and 65 seconds
// and the logged count stays in step.
boost::asio::awaitable<void> warn_while(engine::EngineClock& clock, std::string_view what) {
  auto at = clock.now() + kFirstWarning;
  for (std::uint32_t waited = 5;; waited += 30) {
    co_await engine::sleep_until(clock, at);
    QEV_WARN(kCallTarget)
        .text("wait", what)
        .u64("seconds", waited)
        .msg("the call's end still waits");
    at = at + kWarningEvery;
  }
}

boost::asio::awaitable<void> wait_task(engine::EngineHandle handle) {
  co_await engine::EngineHandle::wait_finished(std::move(handle));
}

// The session left (or ended), waited for without a time limit.
boost::asio::awaitable<void> finish_engine(Calls& calls, CallState& state, bool send_leave) {
  if (!state.engine) co_return;
  // The handle leaves the state before the first suspension, so state.engine already reads as
  // empty while the session is still finishing.
  engine::EngineHandle handle = std::move(*state.engine);
  state.engine.reset();
  // Leave has to be sent before the wait, since the wait itself asks nothing of the session.
  // end_call passes false because its session is ending already.
  if (send_leave) handle.send(engine::cmd::Leave{});
  co_await logged_wait(calls.clock(), "session", wait_task(std::move(handle)));
}

// step refers to a temporary that std::exchange made at the call site. It lives to the end of the
// full expression, so the awaitable must be awaited right there; stored for later, it would hold a
// dangling reference.
boost::asio::awaitable<void> call_or_nothing(
    const std::function<boost::asio::awaitable<void>()>& step) {
  if (step) co_await step();
}

// The flag is set before the wake, so the task finds it set when it runs again.
void abort_service_task(CallState& state) {
  if (state.service_abort) state.service_abort->store(true);
  if (auto wake = std::exchange(state.service_wake, nullptr)) wake->notify();
  state.service_abort.reset();
}

}  // namespace

void clear_call_records(CallState& state) {
  state.contacts = {};
  state.waiting_challenge.reset();
  state.challenge_retry_after.reset();
  state.waiting_challenge_failed = false;
}

// The || operator cancels the warning loop once the wait succeeds. The wait must finish without
// throwing: || looks for the first success, and the warning loop never gives one.
boost::asio::awaitable<void> logged_wait(engine::EngineClock& clock, std::string_view what,
                                         boost::asio::awaitable<void> wait) {
  co_await (std::move(wait) || warn_while(clock, what));
}

// Returns true if there was nothing to stop or the stop was clean. Reaching the five second limit
// counts as unclean, just like a reported failure, and raises the audio shutdown mark that
// reset_call_view is later given.
boost::asio::awaitable<bool> stop_transcription(Calls& calls, CallState& state) {
  auto t = state.transcription;
  if (!t) co_return true;
  auto wake = std::make_shared<async::Waker>(co_await boost::asio::this_coro::executor);
  t->stop(wake);
  const auto deadline = calls.clock().now() + kTranscriptionLimit;
  // The alarm notifies the same waker as the stop, so the loop below wakes for either one and then
  // checks both the outcome and the clock.
  auto alarm = calls.clock().alarm(deadline, wake);
  std::optional<bool> outcome;
  while (!(outcome = t->outcome()) && calls.clock().now() < deadline) co_await wake->wait();
  state.transcription.reset();
  const bool clean = outcome.value_or(false);
  if (!clean) calls.raise_audio_shutdown();
  co_return clean;
}

boost::asio::awaitable<void> stop_camera_path(CallState& state) {
  auto stop = std::exchange(state.parts.stop_camera_path, nullptr);
  if (stop) co_await stop();
}

// Dropping files here also means that find_transfer answers kNoCall for a file received in this
// call from now on.
void release_call_io(CallState& state) {
  if (auto release = std::exchange(state.parts.release_remote_input, nullptr)) release();
  if (auto close = std::exchange(state.parts.close_media_sink, nullptr)) close();
  state.parts.media_sink_round_ended = nullptr;
  state.files.reset();
  state.release_reporter = false;
}

void stop_local_video(CallState& state) {
  if (auto stop = std::exchange(state.parts.stop_local_video, nullptr)) stop();
}

void log_audio_route_state(bool input, std::string_view state) {
  QEV_INFO(log::kDiagnosticsTarget)
      .text("area", "audio")
      .text("event", input ? "input" : "output")
      .text("state", state)
      .msg("audio route state");
}

// The audio counts as released only if the worker delivered a report, the backend agreed and no
// device was left unstopped. The backend is asked only after a successful join.
bool CallAudio::release(const std::function<bool()>& release_backend) {
  stop();
  const auto report = join();
  bool released = report.has_value();
  if (released && release_backend) released = release_backend();
  if (released) released = report->unstopped.empty();
  for (const bool input : {true, false}) {
    bool failed = !released;
    // If the report names devices, the blame goes to those alone: an unstopped input logs input as
    // "failed" and output as "inactive". With no report, or with only the backend refusing, both
    // are logged as failed.
    if (failed && report && !report->unstopped.empty())
      failed = std::any_of(report->unstopped.begin(), report->unstopped.end(),
                           [input](const AudioReport::Device& d) { return d.input == input; });
    log_audio_route_state(input, failed ? "failed" : "inactive");
  }
  return released;
}

// Joining the worker can block, so it runs on the pool. The job holds its own copy of audio and of
// the factory, which keeps them alive after the state has let go.
boost::asio::awaitable<void> release_audio_for_call_end(Calls& calls, CallState& state) {
  state.remote_audio_present = false;
  auto audio = std::exchange(state.audio, nullptr);
  if (!audio) co_return;
  std::function<bool()> backend;
  if (auto factory = state.factory)
    backend = [factory] { return !factory->platform_audio_owned(); };
  bool released = false;
  co_await logged_wait(calls.clock(), "audio worker", [&]() -> boost::asio::awaitable<void> {
    auto done = co_await run_blocking([audio, backend] { return audio->release(backend); });
    // An empty result means that the job gave no answer; this is treated as a failed release.
    released = done && *done;
  }());
  if (!released) calls.raise_audio_shutdown();
}

boost::asio::awaitable<void> end_call(std::optional<EndResult> end, std::shared_ptr<Calls> calls,
                                      surface::App& app, std::uint64_t generation) {
  auto guard = co_await calls->lock();
  CallState& state = calls->state();
  // The lock may have been held by another teardown. If leave_call moved the generation from 4 to
  // 5 in the meantime, a late end for 4 stops here without touching the newer state.
  if (state.generation != generation || !state.engine) co_return;
  clear_call_records(state);
  state.consent = {};
  co_await stop_transcription(*calls, state);
  co_await stop_camera_path(state);
  state.ovidra_leases.clear();
  if (calls->deps().release_ovidra) co_await calls->deps().release_ovidra(state, true);
  // Only the stop is given here; the worker is joined in release_audio_for_call_end, once the
  // session has finished.
  if (state.audio) state.audio->stop();
  co_await logged_wait(calls->clock(), "share release",
                       call_or_nothing(std::exchange(state.parts.stop_share, nullptr)));
  release_call_io(state);
  stop_local_video(state);
  co_await finish_engine(*calls, state, false);
  co_await release_audio_for_call_end(*calls, state);
  co_await logged_wait(calls->clock(), "camera release",
                       call_or_nothing(std::exchange(state.parts.release_camera, nullptr)));
  // A meeting recording does not outlive its call, however the call ended.
  if (auto recorders = std::exchange(state.recorders, nullptr)) recorders->finish();
  state.service_abort.reset();
  state.service_wake.reset();
  ++state.generation;
  state.call_identity.reset();
  state.awaited_identity.reset();
  state.current_share.reset();
  state.media = {};
  state.muted = false;
  reset_call_view(app, *calls, end.value_or(EndResult{}), calls->audio_shutdown());
}

// One deadline covers both the wait for the lock and the wait for the captures. False means that
// the limit ran out, true that no capture is left or none was ever managed.
boost::asio::awaitable<bool> stop_recording_at_exit(surface::App& app, Calls& calls,
                                                    std::chrono::nanoseconds limit) {
  auto& clock = calls.clock();
  const auto deadline = clock.now() + limit;
  auto wake = std::make_shared<async::Waker>(co_await boost::asio::this_coro::executor);
  auto alarm = clock.alarm(deadline, wake);
  {
    // A lock held past the limit (a teardown that hangs) gives up the stop.
    auto locked = co_await (calls.lock() || engine::sleep_until(clock, deadline));
    if (locked.index() != 0) co_return false;
    const auto guard = std::move(std::get<0>(locked));
    // The recorders stay in the state, unlike in the teardowns, so a later leave or end calls
    // finish() on them again.
    if (auto recorders = calls.state().recorders) recorders->finish();
  }
  auto captures = app.managed().get<RecordingCaptures>();
  if (!captures) co_return true;
  // Watching starts before the count is read, so a capture that ends in between still wakes the
  // loop.
  captures->watch_captures(wake->bell());
  while (captures->in_capture() > 0) {
    if (clock.now() >= deadline) co_return false;
    co_await wake->wait();
  }
  co_return true;
}

boost::asio::awaitable<void> leave_call(surface::App& app, std::shared_ptr<Calls> calls) {
  auto guard = co_await calls->lock();
  co_await leave_call_locked(app, *calls);
}

// The caller must already hold the Calls lock. With no session running, the individual steps find
// nothing to do, but the generation still advances and the idle view is still published.
boost::asio::awaitable<void> leave_call_locked(surface::App& app, Calls& calls) {
  CallState& state = calls.state();
  clear_call_records(state);
  state.consent = {};
  // Recordings are finished before the first wait here, so a session or device that hangs later
  // does not hold them open.
  if (auto recorders = std::exchange(state.recorders, nullptr)) recorders->finish();
  co_await stop_transcription(calls, state);
  co_await stop_camera_path(state);
  state.ovidra_leases.clear();
  if (calls.deps().release_ovidra) co_await calls.deps().release_ovidra(state, true);
  // With or without a call: the generation moves on and the idle view is
  // published, so a late task of whatever ran before finds itself stale.
  ++state.generation;
  state.starting = false;
  co_await logged_wait(calls.clock(), "share release",
                       call_or_nothing(std::exchange(state.parts.stop_share, nullptr)));
  state.current_share.reset();
  release_call_io(state);
  stop_local_video(state);
  if (state.audio) state.audio->stop();
  abort_service_task(state);
  co_await finish_engine(calls, state, true);
  co_await release_audio_for_call_end(calls, state);
  co_await logged_wait(calls.clock(), "camera release",
                       call_or_nothing(std::exchange(state.parts.release_camera, nullptr)));
  state.call_identity.reset();
  state.awaited_identity.reset();
  state.media = {};
  state.muted = false;
  reset_call_view(app, calls, EndResult{}, calls.audio_shutdown());
}

}  // namespace qev::app::calls
