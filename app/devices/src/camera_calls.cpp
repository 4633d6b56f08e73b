/*
 * Connects a call's camera to the app: attach builds the pipeline, its message queue and the
 * CallCamera, and fills the call's hooks for muting, speaking, lending, stopping and releasing.
 * One coroutine per attached camera drains the pipeline's messages, and another is started for
 * each permission question. Both take the call lock before touching the camera and compare the
 * call generation and camera serial they started with, so work left over from an earlier call or
 * camera ends without effect on the present one. Blocking steps, the permission request and the
 * join, run on the blocking pool.
 */
#include "qev/app/devices/camera_calls.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "qev/app/calls/blocking.hpp"
#include "qev/app/devices/camera_settings.hpp"
#include "qev/app/frames/state.hpp"
#include "qev/async/waker.hpp"
#include "qev/engine/local_media.hpp"
#include "qev/log/log.hpp"
#include "qev/media/camera_backend.hpp"

namespace qev::app::devices {

namespace {

constexpr std::string_view kTarget = "qev::devices::camera";

void emit_camera(surface::App& app, const state::AppSnapshot& s) {
  app.events().emit_snapshot(s);
}

// The task's camera is still the call's: same call, same camera.
bool current(const calls::CallState& state, const CallDevices& devices, std::uint64_t generation,
             std::uint64_t serial) {
  return state.engine && state.generation == generation && devices.camera &&
         devices.camera_serial == serial;
}

CameraPermissionAnswer answer_of(
    const std::optional<tavro::support::Result<PermissionQuestions::Held, PermissionError>>&
        asked) {
  // A missing result and PermissionError::Unavailable are treated alike. A missing camera keeps
  // its own answer because it alone leads to mark_no_camera, which can reopen the question when a
  // camera turns up.
  if (!asked) return CameraPermissionAnswer::NoAnswerUnavailable;
  if (!*asked) {
    switch ((*asked).error()) {
      case PermissionError::TestEnvironment:
        return CameraPermissionAnswer::NoAnswerTestEnvironment;
      case PermissionError::NoCamera:
        return CameraPermissionAnswer::NoAnswerNoCamera;
      case PermissionError::Unavailable:
        break;
    }
    return CameraPermissionAnswer::NoAnswerUnavailable;
  }
  switch ((*asked)->state) {
    case forms::PermissionState::Granted:
      return CameraPermissionAnswer::Granted;
    case forms::PermissionState::Denied:
      return CameraPermissionAnswer::Denied;
    default:
      return CameraPermissionAnswer::Unknown;
  }
}

boost::asio::awaitable<void> permission_task(surface::App& app, std::uint64_t generation,
                                             std::uint64_t serial, std::uint64_t list_generation) {
  auto questions = app.managed().get<CameraQuestions>();
  std::optional<tavro::support::Result<PermissionQuestions::Held, PermissionError>> asked;
  // The request may block, so it runs off the executor and before the call lock is taken. Other
  // work on the call can go on while the user decides, which is why everything is checked again
  // below.
  if (questions)
    asked = co_await calls::run_blocking([questions] { return questions->request(); });
  else
    asked = tavro::support::Result<PermissionQuestions::Held, PermissionError>(
        tavro::support::err(PermissionError::Unavailable));
  // The permission lock, when the answer holds one, goes after the snapshot write.
  std::shared_ptr<std::unique_lock<std::mutex>> held;
  if (asked && *asked) held = (*asked)->lock;
  auto service = calls::Calls::get(app);
  auto devices = app.managed().get<CallDevices>();
  auto st = app.managed().get<state::AppState>();
  if (!service || !devices || !st) co_return;
  auto guard = co_await service.value()->lock();
  auto& state = service.value()->state();
  if (!state.engine || state.generation != generation) co_return;
  // The flag belongs to the newest camera. If this task asked for serial 4 and serial 5 is
  // attached by now, 5 may have a question of its own running, and clearing the flag would let a
  // second one start beside it.
  if (devices->camera_serial == serial) devices->question_running = false;
  if (!current(state, *devices, generation, serial)) co_return;
  const auto publish = [&app](const state::AppSnapshot& s) { emit_camera(app, s); };
  apply_camera_permission(*st, *devices->camera, answer_of(asked), list_generation, publish);
  held.reset();
  // Asks again if applying the answer made the question claimable, as when a camera appeared while
  // the question was open. Otherwise the claim fails and nothing happens.
  start_camera_question(app, state);
}

// Reads the pipeline's messages until the camera goes or the queue closes.
boost::asio::awaitable<void> status_task(surface::App& app,
                                         std::shared_ptr<CameraMessages> messages,
                                         std::shared_ptr<async::Waker> waker,
                                         std::uint64_t generation, std::uint64_t serial) {
  auto service = calls::Calls::get(app);
  auto devices = app.managed().get<CallDevices>();
  auto st = app.managed().get<state::AppState>();
  if (!service || !devices || !st) co_return;
  const auto publish = [&app](const state::AppSnapshot& s) { emit_camera(app, s); };
  for (;;) {
    // One wake can stand for several messages, so the queue is drained on each pass. Closing the
    // queue also wakes the task, which then finds closed() true and ends.
    co_await waker->wait();
    auto guard = co_await service.value()->lock();
    auto& state = service.value()->state();
    if (messages->closed() || !current(state, *devices, generation, serial)) co_return;
    while (auto m = messages->take()) handle_camera_message(*st, *devices->camera, *m, publish);
    // A new list or a lost grant may have cleared requested_, so the question gets another chance
    // after each batch.
    start_camera_question(app, state);
  }
}

// Camera frames into the session's paced camera source.
std::function<void(media::FrameImage)> session_frames(std::shared_ptr<engine::FrameSink> sink) {
  return [sink = std::move(sink)](media::FrameImage image) {
    if (!sink) return;
    const auto data = image.data();
    engine::TimedFrame frame;
    frame.capture_ns = static_cast<std::int64_t>(image.captured_at());
    // The pixels are copied into a buffer of their own, so the delivered frame does not depend on
    // the image's lifetime. The stride goes along because rows can be wider than the visible
    // width.
    frame.frame.bytes = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    frame.frame.width = image.width();
    frame.frame.height = image.height();
    frame.frame.stride = image.stride();
    frame.frame.format = static_cast<std::uint8_t>(image.layout());
    sink->deliver(std::move(frame));
  };
}

void publish_camera_path_error(surface::App& app, state::AppState& st, std::string_view text) {
  auto copy = st.update([&](state::AppSnapshot& s) {
    append_error(s.errors, kCameraPathKey, forms::ErrorArea::Camera, std::string(text));
  });
  emit_camera(app, copy);
}

// Everything that can fail comes before the stored camera is touched. A failed attach therefore
// leaves an earlier camera and its hooks in place and only publishes an error, or returns silently
// when the managed state or the session factory is missing.
void attach(surface::App& app, const media::CameraBackendFactory& open, calls::CallState& state,
            const core::Settings& settings, bool muted) {
  auto devices = app.managed().get<CallDevices>();
  auto st = app.managed().get<state::AppState>();
  if (!state.factory || !devices || !st) return;
  auto frames = app.managed().get<frames::FramesState>();
  if (!frames || !frames->hub()) return publish_camera_path_error(app, *st, kCameraPathMissing);
  if (!state.engine) return publish_camera_path_error(app, *st, calls::kNoCall);
  const auto& local = state.engine->local_media();
  if (!local || !local->camera_sink) return publish_camera_path_error(app, *st, kCameraStartFailed);

  auto messages = std::make_shared<CameraMessages>();
  auto waker = std::make_shared<async::Waker>(app.runtime().executor());
  // Set before the pipeline exists, because a message posted without a callback would wait in the
  // queue without waking the status task.
  messages->notify_with([waker] { waker->notify(); });
  media::CameraOutputs out;
  out.frame_sink = session_frames(local->camera_sink);
  // Keeps the feed's running flag in step with the pipeline, under the feed's own mutex, as the
  // callback may come from another thread.
  out.on_delivering = [feed = local->camera_feed](bool on) {
    if (!feed) return;
    std::lock_guard lock(feed->mu);
    feed->running = on;
  };
  out.on_status = status_listener(messages);
  out.preview = media::hub_preview(std::make_shared<media::HubSink>(
      frames->hub(), media::FrameRole{media::FrameKind::Camera, std::nullopt}));
  CallCameraSettings camera_settings{settings.devices.camera,
                                     style_index(settings.media.camera_background_style),
                                     settings.media.always_send_video, muted};
  media::PipelineConfig config;
  config.request = {camera_settings.device, kCallCameraWidth, kCallCameraHeight,
                    camera_settings.style, kCallCameraFps};
  config.max_downscale = 3.0;
  config.delivery_fps = kCallCameraFps;
  std::unique_ptr<media::CameraControl> control;
  // The constructor reports failure by throwing; it is turned into a snapshot error here so that
  // the call carries on without a camera.
  try {
    control = std::make_unique<media::CameraControl>(open, std::move(out), camera_settings.style,
                                                     media::make_steady_clock(), config);
  } catch (const std::exception& e) {
    QEV_WARN(kTarget).text("error", e.what()).msg("camera worker unavailable");
    return publish_camera_path_error(app, *st, kCameraStartFailed);
  }
  control->set_list_listener(list_listener(messages));
  // The call's video switches act on the session's local media at once; the
  // session learns a change through the media's own notice.
  CallVideo video;
  video.set_enabled = [local](bool on) { local->set_video_enabled(on); };
  video.set_held = [local](bool held) { local->set_video_gate(held); };
  auto camera = std::make_unique<CallCamera>(steer(std::move(control)), messages, std::move(video),
                                             camera_settings);
  publish_camera_error(*st, *camera, [&app](const state::AppSnapshot& s) { emit_camera(app, s); });
  // The earlier camera is told to stop at once, but its join can block and so is left to the pool.
  // The posted lambda holds the last reference and keeps the camera alive until the join is done.
  if (auto earlier = std::exchange(devices->camera, nullptr)) {
    earlier->shutdown();
    earlier->messages()->close();
    std::shared_ptr<CallCamera> gone(std::move(earlier));
    boost::asio::post(calls::blocking_pool(), [gone] { gone->join(); });
  }
  if (!state.ovidra_leases.empty()) camera->set_leased(true);  // attached during a capture
  devices->camera = std::move(camera);
  // The serial moves before the status task starts, so that task carries the new number while
  // tasks of the earlier camera stop matching.
  const auto serial = ++devices->camera_serial;
  // A question still open for the earlier camera will not clear this flag, since its serial no
  // longer matches. Left set, it would block every question for the new camera.
  devices->question_running = false;
  boost::asio::co_spawn(app.runtime().executor(),
                        status_task(app, messages, waker, state.generation, serial),
                        boost::asio::detached);

  // The hooks look the camera up through devices on each call instead of capturing it, so they do
  // nothing once it has been released.
  state.media.camera_muted = [devices](bool m) {
    if (devices->camera) devices->camera->set_muted(m);
  };
  state.media.camera_speaking = [&app, devices](bool speaking) {
    if (!devices->camera) return;
    // Speech can change whether the camera is active, so the permission question is tried right
    // after the signal.
    devices->camera->set_auto_signal(speaking);
    auto c = calls::Calls::get(app);
    if (c) start_camera_question(app, c.value()->state());
  };
  // An Ovidra capture borrows the camera: the call's picture is held while it
  // runs and comes back when the capture gives the camera back.
  state.parts.lend_camera = [devices](bool leased) {
    if (devices->camera) devices->camera->set_leased(leased);
  };
  // Stops sending but leaves the camera stored, so that its last status can still be published and
  // release_camera can join it later. Closing the queue wakes the status task so that it sees the
  // end.
  state.parts.stop_local_video = [&app, devices] {
    if (!devices->camera) return;
    ++devices->camera_serial;  // both tasks end at their next look
    devices->question_running = false;
    devices->camera->shutdown();
    devices->camera->messages()->close();
    if (auto s = app.managed().get<state::AppState>())
      publish_camera_error(*s, *devices->camera,
                           [&app](const state::AppSnapshot& snap) { emit_camera(app, snap); });
  };
  state.parts.release_camera = [devices]() -> boost::asio::awaitable<void> {
    // The camera is taken out of devices before the first suspension, so hooks that run during the
    // join find none. The shared pointer keeps it alive until the pool has finished.
    std::shared_ptr<CallCamera> camera(std::exchange(devices->camera, nullptr));
    if (!camera) co_return;
    camera->shutdown();
    (void)co_await calls::run_blocking([camera] {
      camera->join();
      return true;
    });
  };
  start_camera_question(app, state);
}

}  // namespace

void install_call_camera(surface::App& app, const std::shared_ptr<calls::Calls>& calls,
                         media::CameraBackendFactory open) {
  // An empty factory selects the real camera backend; passing one replaces it for every call. The
  // stored hook refers to app, which must outlive calls.
  if (!open)
    open =
        []() -> tavro::support::Result<std::unique_ptr<media::CameraBackend>, media::CameraError> {
      return media::make_camera_backend(media::make_steady_clock());
    };
  calls->deps().attach_camera = [&app, open = std::move(open)](
                                    calls::CallState& state, const core::Settings& settings,
                                    bool muted) { attach(app, open, state, settings, muted); };
}

void start_camera_question(surface::App& app, calls::CallState& state) {
  auto devices = app.managed().get<CallDevices>();
  if (!devices || !devices->camera || !state.engine) return;
  // Safe to call at any time would be too much to assume: the claim changes the camera's state, so
  // call this only where the call state may be changed. A successful claim must be followed by the
  // task below, as nothing else delivers the answer.
  if (!devices->camera->claim_permission_question(devices->question_running)) return;
  devices->question_running = true;
  // The three numbers are copied now, before the user answers. They let the task recognise a
  // changed call or camera, and a camera that was plugged in while the question was open.
  boost::asio::co_spawn(app.runtime().executor(),
                        permission_task(app, state.generation, devices->camera_serial,
                                        devices->camera->list_generation()),
                        boost::asio::detached);
}

}  // namespace qev::app::devices
