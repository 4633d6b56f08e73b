/*
 * Starts a microphone capture for a window and binds the recorder to it. The start registers the
 * request, ends a leftover capture, installs the new one, asks for the microphone, leases the
 * call's media and spawns the recorder, in that order. A stop or a closed window can come in at
 * the suspension points, so the conditions are tested again under the Calls lock before the next
 * step. Once the capture is installed, failures in start_capture end it before they are reported.
 * A watcher on the blocking pool and the capture's release hook both raise the audio shutdown if
 * the recorder does not end properly.
 */
#include "qev/app/ovidra/start.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/calls/call_start.hpp"
#include "qev/app/calls/snapshot_updates.hpp"
#include "qev/app/devices/audio_selection.hpp"
#include "qev/app/surface/app_state.hpp"
#include "qev/forms/arg_enums.hpp"
#include "qev/log/log.hpp"

namespace qev::app::ovidra {

namespace {

using tavro::support::err;
using namespace boost::asio::experimental::awaitable_operators;

// Bounds the wait of the release hook; watch_recorder has no such limit.
constexpr std::chrono::seconds kRecorderStopLimit{5};

// Current for its owner and its request, in the slot for the same call.
bool current(const OvidraWindowLifetimes& registry, const calls::CallState& state,
             const OvidraCapture& capture) {
  // Reads the call state, so callers hold the Calls lock.
  return registry.is_current(capture.owner()) && capture.in_slot(state) &&
         !capture.request()->stopped();
}

std::optional<std::string> selected_microphone(surface::App& app) {
  auto st = app.managed().get<state::AppState>();
  if (!st) return std::nullopt;
  return st->snapshot().settings.devices.audio_in;
}

// Whether the application handle still exists, for work on the blocking pool
// (the process's) that may outlive it.
struct HandleAlive {
  std::mutex mu;
  bool alive = true;
};

std::shared_ptr<HandleAlive> handle_alive(surface::App& app) {
  if (auto known = app.managed().get<HandleAlive>()) return known;
  auto made = std::make_shared<HandleAlive>();
  // If another caller registered a flag first, that one is used and no second teardown hook is
  // added.
  if (!app.managed().manage(made)) return app.managed().get<HandleAlive>();
  app.on_teardown([made] {
    std::lock_guard lock(made->mu);
    made->alive = false;
  });
  return made;
}

// Waits, on the blocking pool, for the recorder's thread to end: a source
// that could not be stopped safely keeps every later capture and call off
// the microphone.
void watch_recorder(surface::App& app, std::shared_ptr<media::OvidraRecorder> recorder,
                    std::shared_ptr<calls::Calls> calls, std::shared_ptr<OvidraCapture> capture) {
  // Occupies a pool thread until the recorder has finished. The flag is fetched here, while app
  // certainly exists; the closure holds app as a plain reference and may outlive it.
  boost::asio::post(calls::blocking_pool(),
                    [&app, alive = handle_alive(app), recorder, calls, capture] {
                      std::optional<std::uint8_t> result;
                      // Wakes each second and keeps waiting. The condition tests whether a code
                      // has arrived, not which one, so an error code also ends the loop.
                      while (!(result = recorder->wait_finished(std::chrono::seconds(1)))) {
                      }
                      if (*result == media::capture_code::kOk) return;
                      calls->raise_audio_shutdown();
                      // The shutdown is raised for each failed recorder, but the report goes out
                      // once for a capture.
                      if (!capture->first_audio_failure()) return;
                      // The handle's teardown waits for a report under way, and none starts after
                      // it.
                      std::lock_guard lock(alive->mu);
                      // The mutex stays held during the report, so app cannot be torn down halfway
                      // through it.
                      if (alive->alive) calls::report_audio_shutdown_failure(app);
                    });
}

}  // namespace

std::string_view recorder_failure_text(std::uint8_t kind) {
  switch (kind) {
    case 0:
      return "Die Ovidra-Mikrofonaufnahme ist auf diesem System nicht verfügbar.";
    case 1:
      return "Das ausgewählte Mikrofon konnte nicht vorbereitet werden.";
    case 2:
      return "Die Mikrofonaufnahme konnte nicht gestartet werden.";
    case 3:
      return "Das Mikrofon hat ein ungültiges Audiosignal geliefert.";
    case 4:
      return "Der Ovidra-Aufnahmedienst konnte nicht gestartet werden.";
    // Any other code gets the text that the release hook also returns for a microphone that did
    // not stop properly.
    default:
      return kAudioUnsafe;
  }
}

nlohmann::ordered_json OvidraCaptureSession::to_json() const {
  nlohmann::ordered_json out;
  out["sessionId"] = session_id;
  // The key is written even without a call, with null as its value.
  out["callId"] = call_id ? nlohmann::ordered_json(*call_id) : nlohmann::ordered_json(nullptr);
  out["permissions"] = {{"microphone", permissions.microphone}, {"camera", permissions.camera}};
  return out;
}

boost::asio::awaitable<Result<OvidraCaptureSession>> start_capture(
    surface::App& app, OvidraWindowOwner owner, std::string label, proto::Uuid request_id,
    std::shared_ptr<calls::Calls> calls) {
  // The size counts bytes, not characters: a label of 64 bytes passes and one of 65 is refused.
  if (label.empty() || label.size() > 64) co_return err(std::string(kBadWindow));
  if (label != owner.label) co_return err(std::string(kOtherWindow));
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  if (!registry) co_return err(std::string(kConsentFirst));
  std::shared_ptr<OvidraCaptureRequest> request;
  {
    // Covers both the owner test and the registration, so the request goes into the table of an
    // owner just found current.
    auto guard = co_await registry->captures_lock().lock();
    if (!registry->is_current(owner)) co_return err(std::string(kWindowClosed));
    auto registered = OvidraWindowLifetimes::register_request(registry->table(owner), request_id);
    if (!registered) co_return err(registered.error());
    request = std::move(registered).value();
  }
  // A request can come back from the registration already stopped. Nothing is installed yet, so
  // there is nothing to end.
  if (request->stopped()) co_return err(std::string(kCaptureEnded));

  // An ended capture that was not released yet goes first.
  std::shared_ptr<OvidraCapture> leftover;
  {
    auto guard = co_await calls->lock();
    if (calls->state().ovidra && calls->state().ovidra->request()->stopped())
      leftover = calls->state().ovidra;
  }
  // Ended outside the Calls lock, as end is given the service and not a held guard. If it fails,
  // no new capture is installed.
  if (leftover)
    if (auto ended = co_await OvidraCapture::end(leftover, calls, true); !ended)
      co_return err(ended.error());

  std::shared_ptr<OvidraCapture> capture;
  {
    auto guard = co_await calls->lock();
    // Tested again because ending the leftover may have taken time. The same guard then covers the
    // installation.
    if (!registry->is_current(owner) || request->stopped())
      co_return err(std::string(kCaptureEnded));
    auto installed = OvidraCapture::install(*calls, calls->state(), owner, request, request_id);
    if (!installed) co_return err(installed.error());
    capture = std::move(installed).value();
  }
  // From here every failure ends the capture first; a failing end speaks instead.
  const auto fail =
      [capture,
       calls](std::string_view text) -> boost::asio::awaitable<Result<OvidraCaptureSession>> {
    // The code below gives up its Calls guard before awaiting this, since end works on the call
    // service itself.
    auto ended = co_await OvidraCapture::end(capture, calls, true);
    if (!ended) co_return err(ended.error());
    co_return err(std::string(text));
  };
  if (request->stopped()) co_return co_await fail(kCaptureEnded);
  auto permissions = app.managed().get<calls::Permissions>();
  if (!permissions) co_return co_await fail(kPermissionsNotReady);
  // The first to finish decides, so a stop ends the wait even while the user has not answered;
  // index 1 means the stop won.
  auto raced = co_await (permissions->request_microphone() || request->wait_stopped());
  if (raced.index() == 1) co_return co_await fail(kCaptureEnded);
  calls::MicrophoneAnswer answer = std::move(std::get<0>(raced));
  if (!answer.state) co_return co_await fail(calls::permission_error_text(answer.state.error()));
  bool still = false;
  {
    // The answer is recorded just for a capture that is still current. The result is carried out
    // in still so that the failure can be handled after this guard is gone.
    auto guard = co_await calls->lock();
    still = current(*registry, calls->state(), *capture);
    if (still) {
      capture->set_microphone_permission(std::string(forms::name_of(answer.state.value())));
      if (auto st = app.managed().get<state::AppState>())
        app.events().emit_snapshot(calls::snapshot_update_permissions(*st, answer.state.value()));
    }
  }
  // Released after the state has been written or discarded, and before any failure is handled or a
  // device opened.
  answer.lock.reset();
  if (!still) co_return co_await fail(kCaptureEnded);
  if (answer.state.value() != forms::PermissionState::Granted)
    co_return co_await fail(kMicrophoneDenied);

  // The call's media, when a call runs.
  {
    auto guard = co_await calls->lock();
    if (!current(*registry, calls->state(), *capture)) {
      guard = {};
      co_return co_await fail(kCaptureEnded);
    }
    // Awaited with the Calls guard held, and the capture is tested again afterwards because the
    // request may have been stopped in the meantime. Both results are kept in locals so that the
    // guard can be dropped before fail runs.
    auto leased = co_await capture->acquire_media_lease(*calls, calls->state());
    const bool ok = leased && current(*registry, calls->state(), *capture);
    guard = {};
    if (!leased) co_return co_await fail(leased.error());
    if (!ok) co_return co_await fail(kCaptureEnded);
  }

  std::unique_ptr<media::CaptureSource> source;
  // A registered factory wins even if it returns null, which then fails below. Without one the
  // worker microphone is used, unless real devices are disabled in the environment.
  if (auto factory = app.managed().get<OvidraSourceFactory>(); factory && factory->open)
    source = factory->open();
  else if (!media::real_devices_disabled(app.env()))
    source = media::make_worker_microphone(app.env());
  if (!source) co_return co_await fail(recorder_failure_text(media::capture_code::kDevicesOff));

  // The microphone as the settings choose it, agreed under the Calls lock.
  for (int attempt = 1;; ++attempt) {
    // The device is resolved without the Calls lock, so the selection is read again under the lock
    // and has to match. Otherwise the recorder could open a microphone that the user has just
    // switched away from.
    const auto chosen =
        selected_microphone(app).value_or(std::string(core::kSystemDefaultAudioInput));
    const devices::InputDevice device = devices::resolve_audio_input(chosen);
    auto guard = co_await calls->lock();
    if (!current(*registry, calls->state(), *capture)) {
      guard = {};
      co_return co_await fail(kCaptureEnded);
    }
    if (selected_microphone(app) != chosen) {
      guard = {};
      // Attempts 1 to 3 go round again after a change; a change seen on the fourth gives up.
      if (attempt == 4) co_return co_await fail(kSelectionChanged);
      // Goes back to the executor's queue so that other handlers can run before the next attempt.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                 boost::asio::use_awaitable);
      continue;
    }
    // The source is moved away here, which is possible inside the loop because every path from
    // this point returns.
    auto spawned = media::OvidraRecorder::spawn(
        std::move(source), device.device, media::make_steady_clock(), media::make_sound_analysis());
    if (!spawned) {
      guard = {};
      co_return co_await fail(recorder_failure_text(spawned.error()));
    }
    auto recorder = std::make_shared<media::OvidraRecorder>(std::move(spawned).value());
    // Started directly after the spawn, so the recorder is watched even if one of the later steps
    // fails.
    watch_recorder(app, recorder, calls, capture);
    // Weak: the call service holds the capture, which holds this.
    capture->release_devices =
        [recorder, weak_calls = std::weak_ptr<calls::Calls>(calls),
         weak = std::weak_ptr<OvidraCapture>(capture)]() -> boost::asio::awaitable<Outcome> {
      // The stop is requested first, so the recorder can wind down while the hook waits for the
      // source lock.
      recorder->request_stop();
      auto c = weak.lock();
      if (c) {
        auto g = co_await c->phase_source_lock().lock();
        // Dropping the source means that later phase requests no longer reach this recorder.
        c->phase_source().reset();
      }
      auto finished = co_await calls::run_blocking([recorder] {
        return recorder->wait_finished(std::chrono::milliseconds(kRecorderStopLimit));
      });
      // A worker that did not end in time, or ended with a source it could
      // not stop, leaves the microphone open: unsafe for this and every later
      // release of the capture.
      const bool stopped = finished && *finished && **finished == media::capture_code::kOk;
      if (!stopped) {
        if (auto calls = weak_calls.lock()) calls->raise_audio_shutdown();
        if (c) c->devices()->note_audio_failure();
      }
      // A failure noted earlier makes this release fail too, even when the recorder itself ended
      // well.
      if (!stopped || (c && c->devices()->audio_failed())) co_return err(std::string(kAudioUnsafe));
      co_return Outcome{};
    };
    // A stop that came before the release hook was set has not reached the recorder, so it is
    // passed on here.
    if (request->stopped()) recorder->request_stop();
    {
      auto g = co_await capture->phase_source_lock().lock();
      // Nothing has been seen yet, so the count starts at 0 and ovidra_capture_next_phase can
      // still deliver a phase published before its first call. The closures share ownership of the
      // recorder.
      capture->phase_source() = OvidraPhaseSource{recorder->phases(), 0,
                                                  [recorder] { return recorder->stop_requested(); },
                                                  [recorder] { return recorder->finished(); }};
    }
    // Waiting for the source lock gave a stop another chance to arrive. By now the release hook is
    // set, so ending the capture also stops the recorder.
    if (request->stopped()) {
      guard = {};
      co_return co_await fail(kCaptureEnded);
    }
    co_return OvidraCaptureSession{capture->session_id(), capture->call_id(),
                                   capture->permissions()};
  }
}

boost::asio::awaitable<Result<OvidraCaptureSession>> ovidra_capture_start(surface::App& app,
                                                                          std::string owner_token,
                                                                          std::string request_id,
                                                                          std::string window) {
  const auto id = parse_canonical_uuid(request_id);
  if (!id) co_return err(std::string(kBadRequestId));
  auto owner = ovidra_window_check(app, window, owner_token);
  if (!owner) co_return err(owner.error());
  auto got = calls::Calls::get(app);
  if (!got) co_return err(got.error());
  auto calls = std::move(got).value();
  auto started = co_await start_capture(app, owner.value(), window, *id, calls);
  if (!started) co_return started;
  auto registry = app.managed().get<OvidraWindowLifetimes>();
  {
    // start_capture has released the Calls lock, so the slot may hold nothing or another capture
    // by now. The session id and the owner must both match before the session is handed to the
    // window.
    auto guard = co_await calls->lock();
    const auto& c = calls->state().ovidra;
    if (!registry || !c || c->session_id() != started.value().session_id ||
        !current(*registry, calls->state(), *c) || c->owner() != owner.value())
      co_return err(
          std::string("Diese Ovidra-Aufnahme gehört zu einem anderen oder beendeten Fenster."));
  }
  // Checked last, because the window's token may have changed while the capture was starting.
  if (auto valid = ovidra_window_lease_valid(app, window, owner_token, owner.value()); !valid)
    co_return err(valid.error());
  co_return started;
}

}  // namespace qev::app::ovidra
