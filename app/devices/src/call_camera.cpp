/*
 * Drives one call's camera: it combines the chosen mode, the permission answer, the device list
 * and a lease into a video switch and a demand on the media pipeline. Pipeline callbacks post into
 * CameraMessages, which guards its queue with a mutex; a reader takes the messages out and passes
 * them to handle_camera_message, which updates CallCamera and then the app snapshot. The
 * CallCamera methods here take no lock, so calls on one camera must be serialised by the caller.
 * Shutdown stops the video first, and join then waits for the pipeline to end.
 */
#include "qev/app/devices/call_camera.hpp"

#include <utility>

namespace qev::app::devices {

namespace {

// Forwards to a media::CameraControl and tolerates not having one. With c_ null, requests return
// false, the status reads Off and there is no running device, so calls that come after join() are
// still answered.
class MediaCameraControl final : public CallCameraControl {
 public:
  explicit MediaCameraControl(std::unique_ptr<media::CameraControl> c) : c_(std::move(c)) {}
  ~MediaCameraControl() override { join(); }
  bool set_demand(media::CameraDemand demand, std::uint32_t style) override {
    return c_ && c_->set_demand(demand, style);
  }
  bool select_device(std::optional<std::string> id, media::SelectionReply reply) override {
    return c_ && c_->select_device(std::move(id), std::move(reply));
  }
  bool wake() override { return c_ && c_->wake(); }
  media::CameraStatus status() const override {
    return c_ ? c_->status() : media::CameraStatus::of(media::CameraStatusKind::Off);
  }
  std::optional<media::CameraDevice> running_device() const override {
    if (!c_ || !c_->status().running_or_live()) return std::nullopt;
    return c_->active_device();
  }
  bool background_unavailable() const override { return c_ && c_->background_unavailable(); }
  void shutdown() override {
    if (c_) c_->shutdown();
  }
  // Dropping the handle stops the pipeline thread, not only forgets it.
  void join() override {
    // Resetting c_ afterwards makes a second join a no-op, which matters because the destructor
    // joins again after an explicit call.
    if (c_) c_->close_and_join();
    c_.reset();
  }

 private:
  std::unique_ptr<media::CameraControl> c_;
};

}  // namespace

std::unique_ptr<CallCameraControl> steer(std::unique_ptr<media::CameraControl> control) {
  return std::make_unique<MediaCameraControl>(std::move(control));
}

void CameraMessages::post(CameraMessage m) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(std::move(m));
    // The callback is copied under the lock but called after it is released, so it may itself call
    // take() or closed() without deadlocking on mu_.
    wake = wake_;
  }
  cv_.notify_one();
  if (wake) wake();
}

void CameraMessages::notify_with(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  // Only later posts use the new callback. Messages already queued do not trigger it, so install
  // it before anything can post.
  wake_ = std::move(wake);
}

bool CameraMessages::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<CameraMessage> CameraMessages::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

std::optional<CameraMessage> CameraMessages::wait() {
  std::unique_lock lock(mu_);
  // Blocks until there is a message or the queue is closed. As close() also empties the queue,
  // nullopt here means closed, whereas from take() it can simply mean nothing is queued yet.
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  auto m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void CameraMessages::close() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    // Taking the callback out drops whatever it captured, and calling it one last time below lets
    // a reader that sleeps on it notice closed_. A second close() finds no callback to call.
    wake = std::exchange(wake_, nullptr);
  }
  cv_.notify_all();
  if (wake) wake();
}

std::function<void(const media::CameraStatus&)> status_listener(
    std::weak_ptr<CameraMessages> messages) {
  // The weak pointer keeps the pipeline's callback from extending the queue's life. The status
  // value is left out of the message, since the handler reads the control's current status when it
  // gets there.
  return [messages = std::move(messages)](const media::CameraStatus&) {
    if (auto m = messages.lock()) m->post(CameraStatusChanged{});
  };
}

media::CameraListListener list_listener(std::weak_ptr<CameraMessages> messages) {
  return std::make_shared<const std::function<void(const media::CameraList&)>>(
      [messages = std::move(messages)](const media::CameraList& listing) {
        auto m = messages.lock();
        if (!m) return;
        if (const auto* cams = std::get_if<std::vector<media::CameraDevice>>(&listing))
          m->post(*cams);
        else
          m->post(std::get<media::CameraError>(listing));
      });
}

CallCamera::CallCamera(std::unique_ptr<CallCameraControl> control,
                       std::shared_ptr<CameraMessages> messages, CallVideo video,
                       const CallCameraSettings& settings)
    : control_(std::move(control)),
      messages_(std::move(messages)),
      video_(std::move(video)),
      style_(settings.style),
      muted_(settings.muted),
      always_(settings.always_send),
      mode_(settings.always_send ? forms::CameraMode::Always : forms::CameraMode::Auto) {
  if (video_.set_enabled) video_.set_enabled(false);
  control_->set_demand({true, true, always_, false}, style_);
}

CallCamera::~CallCamera() {
  join();
}

bool CallCamera::recompute() {
  // Every setter ends up here after changing its field, so the video switch and the pipeline
  // demand are derived from the same state. The result tells whether the control accepted the
  // demand.
  if (video_.set_enabled) video_.set_enabled(video_on());
  return control_->set_demand(demand(), style_);
}

bool CallCamera::set_mode(forms::CameraMode mode) {
  ++mode_revision_;
  mode_ = mode;
  wanted_ = mode != forms::CameraMode::Off;
  if (wanted_) {
    always_ = mode == forms::CameraMode::Always;
    // Choosing a sending mode without a grant makes the permission question claimable again, so a
    // user who was refused can retry by switching the camera on. Switching to Off leaves always_
    // as it was.
    if (!granted_) requested_ = false;
  }
  const bool took = recompute();
  if (!wanted_) return true;
  // With a grant the pipeline is also woken, and that result counts. Without one, success only
  // means that the demand was accepted.
  if (granted_ && took) return control_->wake();
  return took && !granted_;
}

void CallCamera::set_style(std::uint32_t style) {
  if (style != style_) {
    style_ = style;
    ++style_revision_;
  }
  recompute();
}

void CallCamera::take_always(bool always) {
  if (!granted_ && always != always_) requested_ = false;
  always_ = always;
  // Off stays Off: a changed setting must not switch the camera on, but always_ is remembered.
  if (mode_ != forms::CameraMode::Off)
    mode_ = always ? forms::CameraMode::Always : forms::CameraMode::Auto;
  recompute();
}

void CallCamera::set_auto_signal(bool on) {
  auto_signal_ = on;
  recompute();
}

void CallCamera::set_muted(bool muted) {
  muted_ = muted;
  recompute();
}

void CallCamera::set_leased(bool leased) {
  if (leased == leased_) return;
  if (leased) {
    // The hold goes on before the demand changes and comes off only after the demand is restored,
    // so both demand changes happen while the video is held.
    if (video_.set_held) video_.set_held(true);
    leased_ = true;
    recompute();
    return;
  }
  leased_ = false;
  recompute();
  if (video_.set_held) video_.set_held(false);
}

tavro::support::Result<std::uint64_t, std::string> CallCamera::select_device(
    std::optional<std::string> id, media::SelectionReply reply) {
  if (!control_->select_device(std::move(id), std::move(reply)))
    return tavro::support::err(std::string(kCameraServiceEnded));
  // The number advances only for accepted selections, so a failed request uses none up.
  return ++selection_sequence_;
}

bool CallCamera::claim_permission_question(bool question_running) {
  // A true result hands the question to the caller. Setting requested_ makes further claims fail
  // until a mode change, a changed always setting, a lost grant or a newly found camera clears it.
  if (!active() || granted_ || requested_ || question_running) return false;
  requested_ = true;
  return true;
}

std::optional<std::string> CallCamera::apply_permission(CameraPermissionAnswer answer) {
  state_ = State::Ready;
  granted_ = answer == CameraPermissionAnswer::Granted;
  requested_ = true;
  recompute();
  return camera_permission_text(answer);
}

void CallCamera::mark_no_camera(std::uint64_t generation) {
  state_ = State::NoCamera;
  no_camera_generation_ = generation;
  // The generation is that of the list when the question began. If it began at 3 with no camera
  // and one was plugged in meanwhile, the list is at 4 and the answer is stale, so the question
  // may be asked again.
  if (available_ && list_generation_ != generation) {
    state_ = State::Ready;
    requested_ = false;  // a camera appeared meanwhile
  }
}

void CallCamera::take_list(const media::CameraList& listing) {
  if (const auto* cams = std::get_if<std::vector<media::CameraDevice>>(&listing)) {
    const bool now = !cams->empty();
    // The generation moves only when the list turns from empty to non-empty or back; a second
    // camera leaves it alone. A listing error keeps the last known availability.
    if (now != available_) {
      available_ = now;
      ++list_generation_;
    }
  }
  // A camera that was already listed under the same generation when the answer said there was none
  // does not reopen the question, which would otherwise repeat with each new listing.
  if (available_ && state_ == State::NoCamera && no_camera_generation_ != list_generation_) {
    state_ = State::Ready;
    requested_ = false;
  }
}

void CallCamera::take_status(const media::CameraStatus& status) {
  // The pipeline reports that access was lost after it had been granted. Clearing both flags stops
  // counting on the grant and lets the question be claimed again.
  if (status.kind == media::CameraStatusKind::Denied && granted_ && active()) {
    granted_ = false;
    requested_ = false;
    recompute();
  }
}

CameraStatusView CallCamera::view(const media::CameraStatus& status) const {
  CameraStatusView v;
  v.mode = mode_;
  v.active = active();
  if (v.active && status.failure()) v.failure_text = camera_failure_text(status);
  using G = forms::CameraGateState;
  // The mode decides first, then activity and permission, and only then the pipeline status. A
  // granted, active camera whose pipeline reports Off therefore shows Off, while one that is
  // neither off nor running shows Waiting.
  if (mode_ == forms::CameraMode::Off)
    v.gate = G::Off;
  else if (!(v.active && granted_))
    v.gate = G::Waiting;
  else if (status.kind == media::CameraStatusKind::Off)
    v.gate = G::Off;
  else if (status.running_or_live())
    v.gate = G::Sending;
  else
    v.gate = G::Waiting;
  if (v.gate == G::Sending) v.running_device = control_->running_device();
  v.background_unavailable = control_->background_unavailable();
  return v;
}

media::CameraStatus CallCamera::status() const {
  return control_->status();
}

void CallCamera::shutdown() {
  if (video_.set_enabled) video_.set_enabled(false);
  control_->shutdown();
}

void CallCamera::join() {
  if (!control_) return;
  control_->join();
}

void publish_camera_error(state::AppState& app, const CallCamera& camera,
                          const std::function<void(const state::AppSnapshot&)>& emit) {
  const auto view = camera.view(camera.status());
  auto copy = app.update([&](state::AppSnapshot& s) { apply_camera_status(s, view); });
  if (emit) emit(copy);
}

void handle_camera_message(state::AppState& app, CallCamera& camera, const CameraMessage& message,
                           const std::function<void(const state::AppSnapshot&)>& emit) {
  if (!std::holds_alternative<CameraStatusChanged>(message)) {
    media::CameraList listing =
        std::holds_alternative<media::CameraError>(message)
            ? media::CameraList{std::get<media::CameraError>(message)}
            : media::CameraList{std::get<std::vector<media::CameraDevice>>(message)};
    camera.take_list(listing);
    auto copy = app.update([&](state::AppSnapshot& s) { apply_camera_list(s, listing); });
    if (emit) emit(copy);
  }
  // The status is taken in after list messages too, so a denial is noticed whichever message
  // arrives first.
  camera.take_status(camera.status());
  publish_camera_error(app, camera, emit);
}

void apply_camera_permission(state::AppState& app, CallCamera& camera,
                             CameraPermissionAnswer answer, std::uint64_t generation,
                             const std::function<void(const state::AppSnapshot&)>& emit) {
  const auto text = camera.apply_permission(answer);
  const bool active = camera.active();
  auto copy = app.update(
      [&](state::AppSnapshot& s) { apply_camera_permission_error(s, answer, active, text); });
  if (emit) emit(copy);
  // This must follow apply_permission, which sets the state to Ready and requested_ to true and
  // would wipe out the mark. The publish after it then shows the final state.
  if (answer == CameraPermissionAnswer::NoAnswerNoCamera) camera.mark_no_camera(generation);
  publish_camera_error(app, camera, emit);
}

}  // namespace qev::app::devices
