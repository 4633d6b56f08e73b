/*
 * Runs one capture at a time through the single slot state.ovidra, pausing the running call's
 * media for it and handing them back afterwards. A capture is installed in the slot, takes a media
 * lease if it began within a call, and leaves through end or through the hook the call service
 * runs. Media stay paused while state.ovidra_leases holds a lease: the first one in pauses them
 * and the last one out resumes them. A window's loss, a hidden panel and a cancel stop the request
 * first and then end the capture. Call state is reached under the calls lock, and because a wait
 * can let that state change, the slot is checked again with in_slot.
 */
#include "qev/app/ovidra/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/teardown.hpp"
#include "qev/log/log.hpp"

namespace qev::app::ovidra {

namespace {

using tavro::support::err;

// The preview's pipeline joined on the blocking pool; its source goes off the
// air and its subscription away.
boost::asio::awaitable<Outcome> release_preview(const OvidraCapture& capture) {
  // The closure keeps its own copy of what devices() returned, so the pool's work does not lean on
  // the capture. Two failures are told apart below: the pool's call itself did not come back with
  // a result, or it did and carries an error text. An empty inner value is the success case.
  auto released = co_await calls::run_blocking(
      [devices = capture.devices()] { return devices->release_devices(); });
  if (!released) co_return err(std::string(kPreviewUnsafeStop));
  if (*released) co_return err(std::move(**released));
  co_return Outcome{};
}

// Shared by every capture, so that two captures of the same window still get different session
// ids.
std::atomic<std::uint64_t> g_session{1};

// Waits for a reply from the audio worker off the runtime's workers; a
// broken or thrown reply counts as a failed one.
boost::asio::awaitable<bool> all_followed(std::future<std::vector<std::string>> reply) {
  // A std::future can only be moved; behind a shared_ptr the closure that holds it can be copied
  // as well.
  auto got = co_await calls::run_blocking(
      [f = std::make_shared<std::future<std::vector<std::string>>>(std::move(reply))] {
        // get() blocks its thread until the worker answers and rethrows what the worker threw,
        // hence the blocking pool.
        return f->get();
      });
  // The reply is a list of texts, and only an empty one means that everything followed. One entry
  // is enough to make the whole pause or resume count as failed.
  co_return got && got->empty();
}

// What the pause or the resume touched, handed back in the other direction
// when the record is dropped while armed.
class MediaUndo {
 public:
  // The flag names the state to go back to: false undoes a pause, true undoes a resume. Nothing
  // happens on destruction until arm() has been called.
  MediaUndo(calls::CallState& state, bool to_customizing)
      : state_(state), customizing_(to_customizing) {}
  // Also runs when a suspended coroutine is destroyed, which is why the undo sits in a destructor
  // and not in an error branch. A destructor cannot co_await, so the audio worker's replies are
  // thrown away here.
  ~MediaUndo() {
    if (!armed_) return;
    if (customizing_) {
      // An undone resume: the media are paused again.
      if (state_.engine) state_.engine->set_customizing(true);
      if (state_.parts.lend_camera) state_.parts.lend_camera(true);
      if (state_.audio) {
        (void)state_.audio->pause();
        state_.ovidra_audio_paused = true;
      }
    } else {
      // An undone pause: the lease goes and, when it was the last, the media come back.
      state_.ovidra_leases.erase(lease_);
      // Another lease still needs the media paused, so only this one goes.
      if (!state_.ovidra_leases.empty()) return;
      // Audio is resumed only if the flag says that a capture paused it.
      if (state_.audio && state_.ovidra_audio_paused) (void)state_.audio->resume();
      state_.ovidra_audio_paused = false;
      if (state_.parts.lend_camera) state_.parts.lend_camera(false);
      if (state_.engine) state_.engine->set_customizing(false);
    }
  }
  void arm(std::uint64_t lease) {
    lease_ = lease;
    armed_ = true;
  }
  // Called as the last step of a pause or resume that went through; an early return before it
  // triggers the undo.
  void disarm() { armed_ = false; }

 private:
  calls::CallState& state_;
  bool customizing_;
  bool armed_ = false;
  std::uint64_t lease_ = 0;
};

// The id of the running call; none without one.
std::optional<std::string> running_call_id(const calls::CallState& state) {
  // Without an engine the answer is none even if call_identity still holds a text.
  return state.engine ? state.call_identity : std::nullopt;
}

// Both parts must match. The generation tells two calls with the same id apart, and the id tells a
// running call from none. A capture made outside a call has no id, so it matches only while no
// call runs and the generation has not moved.
bool same_call(const calls::CallState& state, const std::optional<std::string>& call_id,
               std::uint64_t generation) {
  return state.generation == generation && running_call_id(state) == call_id;
}

}  // namespace

OvidraCapture::OvidraCapture(OvidraWindowOwner owner, std::optional<std::string> call_id,
                             std::shared_ptr<OvidraCaptureRequest> request, proto::Uuid request_id,
                             std::uint64_t call_generation)
    : owner_(std::move(owner)),
      call_id_(std::move(call_id)),
      request_(std::move(request)),
      request_id_(request_id),
      session_id_(next_counter(g_session)),
      call_generation_(call_generation) {}

// Ready, Retry and Failed end a capture's phases; every other kind is a step on the way.
bool terminal(const media::OvidraPhase& phase) {
  using K = media::OvidraPhase::Kind;
  return phase.kind == K::Ready || phase.kind == K::Retry || phase.kind == K::Failed;
}

// A terminal phase and a finished source must go together. Ready while finished() is still false
// gives true == false, so the pair is refused. With no finished callback the source counts as
// unfinished, and only non-terminal phases pass.
bool OvidraPhaseSource::consistent(const media::OvidraPhase& phase) const {
  return terminal(phase) == (finished && finished());
}

std::optional<media::OvidraPhase> OvidraPhaseSource::peek() const {
  // The phase is read before the flags. If the source finishes in between, a non-terminal phase
  // meets finished() == true and is held back instead of being shown as current.
  const media::OvidraPhase phase = phases.get();
  if ((stop_requested && stop_requested()) || !consistent(phase)) return std::nullopt;
  return phase;
}

std::optional<media::OvidraPhase> OvidraCapture::latest_phase() const {
  std::lock_guard lock(latest_mu_);
  return latest_;
}

void OvidraCapture::set_latest_phase(media::OvidraPhase phase) {
  std::lock_guard lock(latest_mu_);
  latest_ = phase;
}

OvidraPermissions OvidraCapture::permissions() const {
  std::lock_guard lock(permissions_mu_);
  return permissions_;
}

void OvidraCapture::set_microphone_permission(std::string state) {
  std::lock_guard lock(permissions_mu_);
  permissions_.microphone = std::move(state);
}

void OvidraCapture::set_camera_permission(std::string state) {
  std::lock_guard lock(permissions_mu_);
  permissions_.camera = std::move(state);
}

// Takes the lease and leaves none in one step, so of two callers only one can hand it back. A
// caller that then fails must return it with put_media_lease, or a later end will find nothing to
// release.
std::optional<std::uint64_t> OvidraCapture::take_media_lease() {
  std::lock_guard lock(lease_mu_);
  return std::exchange(lease_, std::nullopt);
}

void OvidraCapture::put_media_lease(std::uint64_t lease) {
  std::lock_guard lock(lease_mu_);
  lease_ = lease;
}

std::optional<std::uint64_t> OvidraCapture::media_lease() const {
  std::lock_guard lock(lease_mu_);
  return lease_;
}

// Fills the slot or says why it cannot: audio shut down, a call still starting, or a capture
// already there. It locks nothing itself, so the caller must hold the calls lock from the check to
// the assignment.
Result<std::shared_ptr<OvidraCapture>> OvidraCapture::install(
    calls::Calls& calls, calls::CallState& state, OvidraWindowOwner owner,
    std::shared_ptr<OvidraCaptureRequest> request, proto::Uuid request_id) {
  if (calls.audio_shutdown()) return err(std::string(kAudioUnsafe));
  if (state.starting) return err(std::string(kCallStarting));
  if (state.ovidra) return err(std::string(kCaptureRunning));
  // The call's id and generation are frozen here; in_slot and the lease code compare against them
  // later to notice that the call has changed.
  auto capture = std::make_shared<OvidraCapture>(std::move(owner), running_call_id(state),
                                                 std::move(request), request_id, state.generation);
  state.ovidra = capture;
  return capture;
}

// Compares the pointer, not the session, and also demands that the call is the one the capture was
// made in. Ask again after each wait, since the slot may have been emptied or refilled meanwhile.
bool OvidraCapture::in_slot(const calls::CallState& state) const {
  return !state.starting && state.ovidra.get() == this &&
         same_call(state, call_id_, call_generation_);
}

boost::asio::awaitable<Outcome> OvidraCapture::acquire_media_lease(calls::Calls& calls,
                                                                   calls::CallState& state) {
  // Outside a call there are no media to pause, so success leaves the capture without a lease.
  if (!call_id_) co_return Outcome{};
  if (!same_call(state, call_id_, call_generation_)) co_return err(std::string(kCallChanged));
  if (!co_await calls::stop_transcription(calls, state)) co_return err(std::string(kAudioUnsafe));
  const std::uint64_t lease = state.ovidra_lease_counter++;
  // Must be read before the insert. With an empty set and the counter at 5, lease 5 is first and
  // pauses the media; a following lease 6 finds them paused and only joins the set.
  const bool first = state.ovidra_leases.empty();
  state.ovidra_leases.insert(lease);
  if (first) {
    MediaUndo undo(state, false);
    // Armed before anything is touched, so each early return below erases the lease and brings the
    // media back.
    undo.arm(lease);
    if (!state.engine) co_return err(std::string(kCallChanged));
    state.engine->set_customizing(true);
    if (state.parts.lend_camera) state.parts.lend_camera(true);
    if (state.audio) {
      // Set before the wait: if the pause fails or is dropped half-way, the undo sees the flag and
      // resumes whatever did pause.
      state.ovidra_audio_paused = true;
      if (!co_await all_followed(state.audio->pause())) co_return err(std::string(kPauseFailed));
    }
    undo.disarm();
  }
  // The capture learns its lease only now; after a failed pause it holds none, as the undo has
  // already erased it from the set.
  put_media_lease(lease);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> OvidraCapture::end(std::shared_ptr<OvidraCapture> capture,
                                                   std::shared_ptr<calls::Calls> calls,
                                                   bool resume_media) {
  // The routine is its own task: whatever happens to this caller, the
  // resume it may be waiting for is finished or undone, never dropped half-way.
  auto [tx, rx] = async::make_watch<std::optional<Outcome>>(std::nullopt);
  auto sender = std::make_shared<async::WatchSender<std::optional<Outcome>>>(std::move(tx));
  boost::asio::co_spawn(
      calls->runtime(),
      [capture, calls, resume_media, sender]() -> boost::asio::awaitable<void> {
        // Starts as a failure, so the waiting caller still gets an answer when the routine throws.
        Outcome out = err(std::string(kResumeFailed));
        try {
          out = co_await end_routine(capture, calls, resume_media);
        } catch (const std::exception&) {
        }
        sender->send(std::move(out));
      },
      boost::asio::detached);
  // A wait that finishes without an outcome is reported as a failed resume, not as success.
  auto done = co_await rx.wait_for([](const std::optional<Outcome>& o) { return o.has_value(); });
  if (!done) co_return err(std::string(kResumeFailed));
  co_return std::move(*done);
}

// Releases the devices without the calls lock, then takes it to hand back the lease and empty the
// slot. With resume_media false the lease is not touched.
boost::asio::awaitable<Outcome> OvidraCapture::end_routine(std::shared_ptr<OvidraCapture> capture,
                                                           std::shared_ptr<calls::Calls> calls,
                                                           bool resume_media) {
  // Every device is released even when one did not stop; the audio text
  // comes first. A failure keeps the capture and its lease where they are.
  Outcome recorder = Outcome{};
  if (capture->release_devices) recorder = co_await capture->release_devices();
  auto preview = co_await release_preview(*capture);
  // Both releases have been tried by now; if both failed, the recorder's text is the one reported.
  // Returning before the lock leaves slot and lease in place, so end can be called again.
  if (!recorder) co_return recorder;
  if (!preview) co_return preview;
  auto guard = co_await calls->lock();
  calls::CallState& state = calls->state();
  // While the devices were being released, the call service may have emptied the slot or the call
  // may have changed. There is nothing left to hand back then, and that counts as success.
  if (!capture->in_slot(state)) co_return Outcome{};
  if (resume_media) {
    if (auto lease = capture->take_media_lease()) {
      if (!capture->call_id()) {
        // Put back so that the error leaves the capture as it was, still in its slot.
        capture->put_media_lease(*lease);
        co_return err(std::string(kLeaseWithoutCall));
      }
      if (!same_call(state, capture->call_id(), capture->call_generation()) ||
          !state.ovidra_leases.contains(*lease)) {
        // Not this call's lease any more: dropped.
      } else if (state.ovidra_leases.size() > 1) {
        // Other leases keep the media paused, so nothing is resumed here.
        state.ovidra_leases.erase(*lease);
      } else {
        MediaUndo undo(state, true);
        undo.arm(*lease);
        if (state.audio && state.ovidra_audio_paused) {
          // On failure the lease goes back to the capture and stays in the set, and the armed undo
          // pauses the media again on the way out. The state is then the same as before the
          // attempt.
          if (!co_await all_followed(state.audio->resume())) {
            capture->put_media_lease(*lease);
            co_return err(std::string(kResumeFailed));
          }
        }
        // Media come back in the reverse order of the pause: audio, camera, engine. The lease is
        // erased last, so until then the set still says that the media are held.
        state.ovidra_audio_paused = false;
        if (state.parts.lend_camera) state.parts.lend_camera(false);
        if (state.engine) state.engine->set_customizing(false);
        state.ovidra_leases.erase(*lease);
        undo.disarm();
      }
    }
  }
  // Checked again because the resume above waits.
  if (capture->in_slot(state)) state.ovidra.reset();
  co_return Outcome{};
}

// Gives the call service a way to drop the capture itself. The hook works on the state it is
// handed and takes no lock. With of_call_only it spares a capture that was made outside a call.
void install_call_service_release(calls::Calls& calls) {
  calls.deps().release_ovidra = [](calls::CallState& state,
                                   bool of_call_only) -> boost::asio::awaitable<void> {
    // A copy of the pointer, which keeps the capture alive once the slot is empty.
    auto capture = state.ovidra;
    if (!capture || (of_call_only && !capture->call_id())) co_return;
    // Emptied before the first wait, so an end running at the same time fails its in_slot check
    // and leaves the media alone. The release results are dropped, as the hook has no way to
    // report them.
    state.ovidra.reset();
    capture->request()->stop();
    if (capture->release_devices) (void)co_await capture->release_devices();
    (void)co_await release_preview(*capture);
  };
}

// Stops everything the owner asked for, then ends its capture if it has one. No registry just
// means no requests to stop, while a missing call service is an error.
boost::asio::awaitable<Outcome> drain(surface::App& app, OvidraWindowOwner owner) {
  if (auto registry = app.managed().get<OvidraWindowLifetimes>()) {
    RequestTable table;
    {
      auto guard = co_await registry->captures_lock().lock();
      // The table is moved out under the lock and its requests are stopped after the lock is gone.
      table = registry->take_table(owner);
    }
    for (auto& [id, request] : table) request->stop();
  }
  auto got = calls::Calls::get(app);
  if (!got) co_return err(got.error());
  auto calls = std::move(got).value();
  std::shared_ptr<OvidraCapture> capture;
  {
    // This guard must be released before end is called, because the end routine takes the same
    // lock and would wait for it. The owner carries the window's generation, so a capture from a
    // newer grant is left alone.
    auto guard = co_await calls->lock();
    if (calls->state().ovidra && calls->state().ovidra->owner() == owner)
      capture = calls->state().ovidra;
  }
  if (!capture) co_return Outcome{};
  co_return co_await OvidraCapture::end(capture, calls, true);
}

// Takes the owner by value, since the task outlives the event handler that starts it. With nobody
// waiting for the outcome, a failure is logged.
boost::asio::awaitable<void> drain_task(surface::App& app, OvidraWindowOwner owner) {
  auto drained = co_await drain(app, std::move(owner));
  if (!drained) {
    QEV_ERROR(kDrainLogTarget)
        .msg("Ovidra capture did not drain after owner window destruction: {}", drained.error());
  }
}

namespace {

// The owner of `label`'s lifetime, revoked; none without a registry or lifetime.
std::optional<OvidraWindowOwner> revoke_lifetime(surface::App& app, const std::string& label) {
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  if (!registry) return std::nullopt;
  return registry->revoke(label);
}

}  // namespace

// The lifetime is revoked at once, so the old token stops working before the slower drain runs in
// the background.
void on_window_destroyed(surface::App& app, const std::string& label) {
  auto owner = revoke_lifetime(app, label);
  if (!owner) return;
  boost::asio::co_spawn(app.runtime().executor(), drain_task(app, std::move(*owner)),
                        boost::asio::detached);
}

// Waits for the drain and returns its outcome; a panel that was never granted a lifetime counts as
// already ended.
boost::asio::awaitable<Outcome> end_panel_lifetime(surface::App& app) {
  auto owner = revoke_lifetime(app, "panel");
  if (!owner) co_return Outcome{};
  co_return co_await drain(app, std::move(*owner));
}

// True means a drain has begun and done will get its outcome later. False means there was nothing
// to drain and done is not called, so the caller has to carry on by itself.
bool revoke_panel_lifetime(surface::App& app, surface::DoneResult done) {
  auto owner = revoke_lifetime(app, "panel");
  if (!owner) return false;
  boost::asio::co_spawn(
      app.runtime().executor(),
      [&app, owner = std::move(*owner), done = std::move(done)]() -> boost::asio::awaitable<void> {
        auto drained = co_await drain(app, owner);
        if (!drained) {
          QEV_ERROR(kDrainLogTarget)
              .text("window", "panel")
              .msg("Ovidra capture did not drain before the panel was hidden: {}", drained.error());
        }
        done(std::move(drained));
      },
      boost::asio::detached);
  return true;
}

// An absent registry, owner or capture answers false; only a missing call service is an error. A
// capture whose request was stopped no longer counts as waiting, even if its permission is still
// pending.
boost::asio::awaitable<Result<bool>> panel_capture_awaits_permission(surface::App& app) {
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  if (!registry) co_return false;
  auto owner = registry->owner_of("panel");
  if (!owner) co_return false;
  auto got = calls::Calls::get(app);
  if (!got) co_return err(got.error());
  auto calls = std::move(got).value();
  // Another call operation holding the lock says nothing about the capture: wait for it.
  auto guard = co_await calls->lock();
  const calls::CallState& state = calls->state();
  const auto& c = state.ovidra;
  co_return c && c->owner() == *owner && c->in_slot(state) && !c->request()->stopped() &&
      c->permission_pending();
}

boost::asio::awaitable<Outcome> ovidra_capture_cancel(surface::App& app, std::string window,
                                                      std::string owner_token,
                                                      std::string request_id) {
  const auto id = parse_canonical_uuid(request_id);
  if (!id) co_return err(std::string(kBadRequestId));
  auto owner = ovidra_window_check(app, window, owner_token);
  if (!owner) co_return err(owner.error());
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  if (!registry) co_return err(std::string(kRegistryNotReady));
  auto got = calls::Calls::get(app);
  if (!got) co_return err(got.error());
  auto calls = std::move(got).value();
  if (owner.value().label != window) co_return err(std::string(kOtherWindow));
  {
    auto guard = co_await registry->captures_lock().lock();
    // Asked again under the lock, since the window may have been revoked while this call waited
    // for it.
    if (!registry->is_current(owner.value())) co_return err(std::string(kTokenExpired));
    // An id that is not known yet gets a request that is born stopped. A start arriving later with
    // that id is then refused as reused, so a cancel may overtake its start.
    auto request = OvidraWindowLifetimes::request_for_cancel(registry->table(owner.value()), *id);
    if (!request) co_return err(request.error());
    request.value()->stop();
  }
  std::shared_ptr<OvidraCapture> capture;
  {
    auto guard = co_await calls->lock();
    const calls::CallState& state = calls->state();
    const auto& c = state.ovidra;
    // The slot may hold the capture of another request, which this cancel must not end.
    if (c && c->in_slot(state) && c->request_id() == *id && c->owner() == owner.value())
      capture = c;
  }
  if (capture)
    if (auto ended = co_await OvidraCapture::end(capture, calls, true); !ended) co_return ended;
  // The window may have lost its lifetime during the wait; the caller then gets the token error
  // although the capture has ended.
  co_return ovidra_window_lease_valid(app, window, owner_token, owner.value());
}

}  // namespace qev::app::ovidra
