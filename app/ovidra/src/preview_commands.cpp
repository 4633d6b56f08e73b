/*
 * Serves a window's camera preview commands: subscribing, resizing and fetching the next frame.
 * Each one checks the window and token, finds the capture in the Calls state, works on the
 * capture's devices and runs owner_recheck before it answers with JSON text. The first subscribe
 * also asks for the camera permission and starts the worker. Where the capture's device lock and
 * the Calls lock are both needed, the device lock is taken first.
 */
#include "qev/app/ovidra/preview_commands.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/devices/camera_calls.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/forms/replies.hpp"
#include "qev/forms/write.hpp"

namespace qev::app::ovidra {

namespace {

using tavro::support::err;
using namespace boost::asio::experimental::awaitable_operators;

// Takes the capture by reference and does not look at the slot, so callers rule out null and test
// in_slot beforehand.
bool preview_access(const OvidraCapture& capture, const std::string& window,
                    const OvidraWindowOwner& owner, std::uint64_t session_id) {
  return !capture.request()->stopped() && capture.session_id() == session_id &&
         capture.owner() == owner && window == owner.label;
}

// The capture in a usable slot that this window may reach, under the Calls lock.
std::shared_ptr<OvidraCapture> reachable(const calls::CallState& state, const std::string& window,
                                         const OvidraWindowOwner& owner, std::uint64_t session_id) {
  const auto& capture = state.ovidra;
  if (!capture || !capture->in_slot(state) || !preview_access(*capture, window, owner, session_id))
    return nullptr;
  // The copy shares ownership, so the capture stays alive once the Calls lock is gone. Whether it
  // still sits in the slot has to be asked again.
  return capture;
}

// After the work: the slot still holds a capture this window may reach, and
// the window's token is still the owner's.
boost::asio::awaitable<Result<void>> owner_recheck(surface::App& app, calls::Calls& calls,
                                                   const std::string& window,
                                                   const std::string& token,
                                                   const OvidraWindowOwner& owner,
                                                   std::uint64_t session_id) {
  {
    auto guard = co_await calls.lock();
    if (!reachable(calls.state(), window, owner, session_id))
      co_return err(std::string(kCaptureOtherWindow));
  }
  co_return ovidra_window_lease_valid(app, window, token, owner);
}

// Keeps the call service alive across the suspensions of a command, together with the owner found
// by the window check. The commands bind references into it, so it must live as long as they use
// them.
struct Caller {
  std::shared_ptr<calls::Calls> calls;
  OvidraWindowOwner owner;
};

Result<Caller> caller(surface::App& app, const std::string& window, const std::string& token) {
  auto owner = ovidra_window_check(app, window, token);
  if (!owner) return err(owner.error());
  auto calls = calls::Calls::get(app);
  if (!calls) return err(calls.error());
  return Caller{std::move(calls).value(), owner.value()};
}

// Writes the answer as the capture's camera permission and into the snapshot,
// only while the capture is still current.
boost::asio::awaitable<bool> record_camera_permission(surface::App& app, calls::Calls& calls,
                                                      OvidraCapture& capture,
                                                      forms::PermissionState state) {
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  auto guard = co_await calls.lock();
  // Compares the address as well, so an answer meant for this capture is not written to a newer
  // one in the slot. On false nothing has been written.
  if (!registry || !registry->is_current(capture.owner()) || !capture.in_slot(calls.state()) ||
      calls.state().ovidra.get() != &capture || capture.request()->stopped())
    co_return false;
  capture.set_camera_permission(std::string(forms::name_of(state)));
  // Still under the Calls lock, so the capture and the snapshot take the new state together.
  // Without an AppState the capture alone is updated, and the result is still true.
  if (auto st = app.managed().get<state::AppState>())
    app.events().emit_snapshot(
        st->update([&](state::AppSnapshot& s) { s.devices.permissions.camera = state; }));
  co_return true;
}

// A registered factory with a callable open wins; otherwise the platform's camera backend is made
// when the returned function is called.
media::CameraBackendFactory camera_factory(surface::App& app) {
  if (auto f = app.managed().get<OvidraCameraFactory>(); f && f->open) return f->open;
  return []() -> tavro::support::Result<std::unique_ptr<media::CameraBackend>, media::CameraError> {
    return media::make_camera_backend(media::make_steady_clock());
  };
}

// The first subscribe: the camera asked for, the pipeline started. The
// permission state when it is not granted (no worker then), else none.
boost::asio::awaitable<Result<std::optional<forms::PermissionState>>> start_preview(
    surface::App& app, calls::Calls& calls, const std::shared_ptr<OvidraCapture>& capture) {
  auto frames = app.managed().get<frames::FramesState>();
  // Tested before the user is asked, so no question appears when there is no hub to deliver frames
  // to.
  if (!frames || !frames->hub()) co_return err(std::string(kPreviewNotReady));
  auto questions = app.managed().get<devices::CameraQuestions>();
  if (!questions) co_return err(std::string(kCameraQuestionsNotReady));
  capture->set_camera_wait(true);
  // Whichever finishes first decides; index 1 means the stop won. The closure holds questions by
  // shared pointer, so the object lives as long as the pool thread uses it.
  auto raced = co_await (calls::run_blocking([questions] { return questions->request(); }) ||
                         capture->request()->wait_stopped());
  capture->set_camera_wait(false);
  if (raced.index() == 1) co_return err(std::string(kCaptureEnded));
  auto asked = std::move(std::get<0>(raced));
  // Covers two cases: the blocking work gave no result, or it gave an error of its own. The first
  // one is reported as Unavailable.
  if (!asked || !*asked) {
    // No answer: recorded as unknown, and the kind's text.
    if (!co_await record_camera_permission(app, calls, *capture, forms::PermissionState::Unknown))
      co_return err(std::string(kCaptureEnded));
    co_return err(std::string(devices::permission_error_text(
        asked ? (*asked).error() : devices::PermissionError::Unavailable)));
  }
  const auto state = (*asked)->state;
  {
    auto held = std::move((*asked)->lock);  // released once the state is written
    if (!co_await record_camera_permission(app, calls, *capture, state))
      co_return err(std::string(kCaptureEnded));
  }
  // A refusal is a normal result here, not an error; the window receives the state's name and no
  // worker exists.
  if (state != forms::PermissionState::Granted) co_return std::optional(state);

  {
    auto registry = app.managed().get<OvidraWindowLifetimes>();
    // The lock was given up after the permission was recorded, so the capture is checked once more
    // before a device is opened. The lock is not held while the worker starts; a stop signalled to
    // the devices in that time makes start_worker refuse.
    auto guard = co_await calls.lock();
    if (!registry || !registry->is_current(capture->owner()) || !capture->in_slot(calls.state()) ||
        calls.state().ovidra != capture || capture->request()->stopped())
      co_return err(std::string(kCaptureEnded));
  }
  std::optional<std::string> camera;
  if (auto st = app.managed().get<state::AppState>())
    camera = st->snapshot().settings.devices.camera;
  const auto source = preview_source(capture->call_generation(), capture->owner().generation,
                                     capture->session_id());
  auto started = co_await calls::run_blocking(
      [devices = capture->devices(), hub = frames->hub(), source, camera,
       open = camera_factory(app)] { return devices->start_worker(hub, source, camera, open); });
  // A stop can itself make the start fail, so a stopped request is reported as the end of the
  // capture rather than as a camera problem.
  if (!started || !*started)
    co_return err(std::string(capture->request()->stopped() ? kCaptureEnded : kPreviewStartFailed));
  co_return std::optional<forms::PermissionState>{};
}

}  // namespace

boost::asio::awaitable<Result<std::string>> ovidra_preview_subscribe(
    surface::App& app, std::string window, std::string owner_token, std::uint64_t session_id,
    std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  if (auto limits = check_preview_limits(width, height, fps); !limits)
    co_return err(limits.error());
  auto who = caller(app, window, owner_token);
  if (!who) co_return err(who.error());
  auto& [calls, owner] = who.value();
  std::shared_ptr<OvidraCapture> capture;
  {
    auto guard = co_await calls->lock();
    // Copied out so that the Calls lock is released before the device lock is awaited;
    // start_preview takes the Calls lock while the device lock is held.
    capture = reachable(calls->state(), window, owner, session_id);
  }
  if (!capture) co_return err(std::string(kPreviewOtherWindow));
  std::string reply;
  {
    // Held from the worker test through the subscription. Of two subscribes at once, the second
    // finds the worker running and goes straight to the subscription, so the user is not asked
    // twice.
    auto device_guard = co_await capture->device_lock().lock();
    if (!capture->devices()->has_worker()) {
      auto started = co_await start_preview(app, *calls, capture);
      if (!started) co_return err(started.error());
      if (started.value())
        reply = std::string(forms::name_of(*started.value()));  // no worker: asked again later
    }
    // An empty reply means that a worker is running. Otherwise the reply already names the state
    // that kept the camera closed, and there is nothing to subscribe to.
    if (reply.empty()) {
      if (auto done = capture->devices()->subscribe_or_resize(owner.label, width, height, fps);
          !done)
        co_return err(done.error());
      // Answers with the camera permission stored on the capture, in the same form as the refusal
      // above.
      reply = capture->permissions().camera;
    }
  }
  if (auto valid = co_await owner_recheck(app, *calls, window, owner_token, owner, session_id);
      !valid)
    co_return err(valid.error());
  // Dumping through JSON adds the quotes, so the answer is a JSON string rather than bare text.
  co_return nlohmann::json(reply).dump();
}

boost::asio::awaitable<Result<std::string>> ovidra_preview_resize(
    surface::App& app, std::string window, std::string owner_token, std::uint64_t session_id,
    std::uint32_t width, std::uint32_t height) {
  // A resize leaves the frame rate alone, so there is none to check.
  if (auto limits = check_preview_limits(width, height, std::nullopt); !limits)
    co_return err(limits.error());
  auto who = caller(app, window, owner_token);
  if (!who) co_return err(who.error());
  auto& [calls, owner] = who.value();
  {
    auto guard = co_await calls->lock();
    const auto& capture = calls->state().ovidra;
    if (!capture || !capture->in_slot(calls->state())) co_return err(std::string(kPreviewGone));
    if (!preview_access(*capture, window, owner, session_id))
      co_return err(std::string(kPreviewOtherWindow));
    // Unlike subscribing, this does not start a worker: without a worker or a subscription it
    // returns an error. The Calls lock stays held, so the capture checked above is the one
    // resized.
    if (auto done = capture->devices()->resize(width, height); !done) co_return err(done.error());
  }
  if (auto valid = co_await owner_recheck(app, *calls, window, owner_token, owner, session_id);
      !valid)
    co_return err(valid.error());
  // The JSON text for a success that has no value.
  co_return std::string("null");
}

boost::asio::awaitable<Result<std::string>> ovidra_preview_next(surface::App& app,
                                                                std::string window,
                                                                std::string owner_token,
                                                                std::uint64_t session_id) {
  auto who = caller(app, window, owner_token);
  if (!who) co_return err(who.error());
  auto& [calls, owner] = who.value();
  // Placeholder until the locked block assigns the real result; the paths that do not reach the
  // assignment return from the command.
  tavro::support::Result<media::PullOutcome, std::string> pulled = err(std::string());
  {
    auto guard = co_await calls->lock();
    const auto& capture = calls->state().ovidra;
    if (!capture || !capture->in_slot(calls->state())) co_return err(std::string(kPreviewGone));
    if (!preview_access(*capture, window, owner, session_id))
      co_return err(std::string(kPreviewOtherWindow));
    // Just the pull happens under the Calls lock. Checking the packet and copying its pixels
    // follow after it, so a large frame does not hold up other users of the lock.
    pulled = capture->devices()->pull();
  }
  if (!pulled) co_return err(pulled.error());
  auto status = preview_status(session_id, std::move(pulled).value());
  if (!status) co_return err(status.error());
  // Runs after the frame is ready and before it is handed over, so a window that lost the capture
  // in between gets an error instead of the picture.
  if (auto valid = co_await owner_recheck(app, *calls, window, owner_token, owner, session_id);
      !valid)
    co_return err(valid.error());
  auto written = forms::to_json(status.value());
  if (!written) co_return err(std::string(forms::text(written.error())));
  co_return std::move(written).value();
}

}  // namespace qev::app::ovidra
