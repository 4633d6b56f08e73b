// The camera pipeline's thread: follows the control's demand and selection,
// supervises the running capture and retries failed ones.
#include "camera_pipeline.hpp"

#include <utility>

namespace qev::media::impl {
namespace {

using tavro::support::err;
using tavro::support::Result;

constexpr std::uint64_t kNoPictureAfter = 3'000'000'000;
constexpr std::uint64_t kRetryAfter = 5'000'000'000;
constexpr std::uint64_t kListEvery = 999'999'999;
constexpr std::chrono::milliseconds kTurn{100};

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

enum class DemandAction { None, Start, Stop };

bool same_list(const std::optional<CameraList>& a, const CameraList& b) {
  return a && *a == b;
}

class Pipeline {
 public:
  Pipeline(const PipelineConfig& config, std::unique_ptr<CameraBackend> backend,
           std::shared_ptr<ControlShared> control, std::shared_ptr<MonotonicClock> clock)
      : request_(config.request),
        backend_(std::move(backend)),
        control_(std::move(control)),
        shared_(std::make_shared<PipelineShared>()) {
    shared_->clock = std::move(clock);
    shared_->control = control_;
    shared_->fps = std::max<double>(1, config.delivery_fps);
    shared_->max_downscale = config.max_downscale;
  }

  void run(WakeChannel& wake) {
    for (;;) {
      if (!selection()) continue;
      CameraDemand demand;
      std::uint32_t style;
      std::uint64_t serial;
      bool woken;
      {
        std::lock_guard lock(control_->mu);
        auto& st = control_->st;
        if (st.closed) break;
        if (st.device_serial != st.device_seen) continue;
        demand = st.demand;
        style = st.style;
        serial = st.demand_serial;
        woken = st.wake;
        st.wake = false;
      }
      if (serial != acked_demand_) {
        reset();
        acked_demand_ = serial;
      }
      apply_style(style);
      {
        std::lock_guard lock(control_->mu);
        auto& st = control_->st;
        if (st.closed) break;
        if (st.demand_serial != serial) continue;
        st.demand_seen = serial;
      }
      const DemandAction action = !demand_.active() && demand.active()   ? DemandAction::Start
                                  : demand_.active() && !demand.active() ? DemandAction::Stop
                                                                         : DemandAction::None;
      demand_ = demand;
      apply_demand_change(action);
      if (woken) on_wake();
      supervise();
      update_active_device();
      update_settled();
      poll_list();
      wake.wait_for(kTurn);
    }
    reset();
  }

 private:
  // Loop step 1; false when the turn must begin again at once.
  bool selection() {
    std::optional<DeviceRequest> req;
    {
      std::lock_guard lock(control_->mu);
      req = std::move(control_->st.device_request);
      control_->st.device_request.reset();
    }
    if (!req) return true;
    Result<void, CameraError> check{};
    auto list = backend_->list_cameras();
    if (!list) {
      check = err(list.error());
    } else {
      bool found = !list->empty();
      if (found && req->device)
        found = std::any_of(list->begin(), list->end(),
                            [&](const CameraDevice& d) { return d.id == *req->device; });
      if (!found) check = err(CameraError{CameraErrorKind::NotFound, {}});
    }
    const auto previous = request_.device;
    auto taken = control_->take_demand(req->serial);
    if (!taken) return true;
    acked_demand_ = taken->serial;
    apply_style(taken->style);
    Result<void, CameraError> result = check;
    if (check) {
      request_.device = req->device;
      stop_capture();
      demand_ = taken->demand;
      if (demand_.active()) {
        result = start_capture();
      } else {
        publish_idle_status();
      }
    }
    if (!result) {
      if (auto again = control_->take_demand(req->serial)) {
        acked_demand_ = again->serial;
        apply_style(again->style);
        request_.device = previous;
        stop_capture();
        demand_ = again->demand;
        if (demand_.active())
          (void)start_capture();
        else
          publish_idle_status();
      }
    }
    std::lock_guard lock(control_->mu);
    if (!control_->st.closed && control_->st.device_serial == req->serial && req->reply)
      (*req->reply)(result);
    return true;
  }

  Result<void, CameraError> start_capture() {
    CaptureContext ctx;
    {
      std::lock_guard capture(shared_->capture_mu);
      const std::uint64_t now = shared_->clock->now();
      last_start_ = now;
      bool changed = false;
      {
        std::lock_guard state(shared_->state_mu);
        ++shared_->generation;
        shared_->background_failed = false;
        shared_->last_activity = now;
        shared_->pace = PaceCredit{};
        shared_->sending = true;
        shared_->capture_failed = false;
        shared_->camera_known = false;
        shared_->live_held = false;
        if (shared_->status.kind != CameraStatusKind::Running) {
          shared_->status = CameraStatus::of(CameraStatusKind::Running);
          changed = true;
        }
        ctx = CaptureContext{shared_, shared_->generation};
      }
      if (changed) control_->publish_status(CameraStatus::of(CameraStatusKind::Running));
      control_->set_delivering(true);
    }
    auto frames = std::make_shared<CaptureContext>(ctx);
    auto started = backend_->start_capture(
        request_, [frames](FrameImage f) { frames->on_frame(std::move(f)); },
        [frames](CameraNotice n) { frames->on_notice(n); });
    if (started) {
      capturing_ = true;
      camera_taken(ctx);
      return {};
    }
    capturing_ = false;
    fail(status_of(started.error()));
    return err(started.error());
  }

  // The started capture's camera becomes the active one before its live
  // status goes out: a picture that came before the start's answer had it held.
  void camera_taken(CaptureContext& ctx) {
    std::lock_guard capture(shared_->capture_mu);
    update_active_device();
    CameraStatus held;
    {
      std::lock_guard state(shared_->state_mu);
      if (ctx.generation != shared_->generation) return;
      shared_->camera_known = true;
      if (!std::exchange(shared_->live_held, false) ||
          shared_->status.kind != CameraStatusKind::Live)
        return;
      held = shared_->status;
    }
    ctx.publish_live(held);
  }

  void stop_capture() {
    {
      std::lock_guard capture(shared_->capture_mu);
      {
        std::lock_guard state(shared_->state_mu);
        shared_->sending = false;
        ++shared_->generation;
      }
      control_->set_delivering(false);
    }
    backend_->stop_capture();
    capturing_ = false;
    {
      std::lock_guard state(shared_->state_mu);
      shared_->capture_failed = false;
    }
    std::lock_guard capture(shared_->capture_mu);
    if (shared_->has_preview()) control_->set_preview_delivering(false);
  }

  void reap() {
    {
      std::lock_guard state(shared_->state_mu);
      if (!shared_->capture_failed) return;
    }
    backend_->stop_capture();
    capturing_ = false;
    std::lock_guard state(shared_->state_mu);
    shared_->capture_failed = false;
  }

  void fail(const CameraStatus& s) {
    stop_capture();
    {
      std::lock_guard state(shared_->state_mu);
      shared_->sending = false;
      shared_->capture_failed = false;
      shared_->status = s;
    }
    control_->publish_status(s);
  }

  void publish_idle_status() {
    if (capturing_) return;
    CameraStatus next;
    {
      std::lock_guard state(shared_->state_mu);
      next = CameraStatus::of(demand_.wanted ? CameraStatusKind::Starting : CameraStatusKind::Off);
      if (demand_.active() && shared_->status.failure()) return;
      if (next == shared_->status) return;
      shared_->status = next;
    }
    control_->publish_status(next);
  }

  void reset() {
    demand_.wanted = false;
    stop_capture();
    reap();
    bool was_off;
    {
      std::lock_guard state(shared_->state_mu);
      was_off = shared_->status.kind == CameraStatusKind::Off;
      shared_->status = CameraStatus::of(CameraStatusKind::Off);
    }
    if (!was_off) control_->publish_status(CameraStatus::of(CameraStatusKind::Off));
  }

  void apply_style(std::uint32_t style) {
    if (style == request_.style) return;
    request_.style = style;
    std::lock_guard state(shared_->state_mu);
    shared_->background_failed = false;
  }

  void apply_demand_change(DemandAction action) {
    reap();
    if (action == DemandAction::Start) {
      (void)start_capture();
    } else if (action == DemandAction::Stop) {
      stop_capture();
      publish_idle_status();
    }
    publish_idle_status();
  }

  void on_wake() {
    reap();
    if (demand_.active() && !capturing_) (void)start_capture();
  }

  void supervise() {
    const std::uint64_t now = shared_->clock->now();
    reap();
    bool no_picture;
    {
      std::lock_guard state(shared_->state_mu);
      // After a failed background the effect still gets frames and keeps them
      // back: the camera works, and a restart would only fail the effect again.
      no_picture = shared_->status.running_or_live() && !shared_->background_failed &&
                   since(now, shared_->last_activity) >= kNoPictureAfter;
    }
    if (no_picture) fail(CameraStatus::of(CameraStatusKind::NoPicture));
    if (!demand_.active() || capturing_) return;
    bool retry;
    {
      std::lock_guard state(shared_->state_mu);
      retry = shared_->status.retryable();
    }
    if (retry && (!last_start_ || since(now, *last_start_) >= kRetryAfter)) (void)start_capture();
  }

  void update_active_device() {
    bool running;
    {
      std::lock_guard state(shared_->state_mu);
      running = shared_->status.running_or_live();
    }
    std::optional<CameraDevice> camera;
    if (capturing_ && demand_.active() && running) camera = backend_->current_camera();
    std::lock_guard lock(control_->mu);
    auto& st = control_->st;
    const bool keep = st.passes() && st.delivering && st.status_or_off().running_or_live();
    std::optional<CameraDevice> next = keep ? camera : std::nullopt;
    if (next == st.active_device) return;
    st.active_device = std::move(next);
    control_->outputs.on_status(st.status_or_off());
  }

  void update_settled() {
    bool failed;
    {
      std::lock_guard state(shared_->state_mu);
      failed = shared_->background_failed;
    }
    std::lock_guard lock(control_->mu);
    auto& st = control_->st;
    const bool next = failed && st.demand_serial == st.demand_seen;
    if (next == st.settled) return;
    st.settled = next;
    control_->outputs.on_status(st.status_or_off());
  }

  void poll_list() {
    const std::uint64_t now = shared_->clock->now();
    CameraListListener listener;
    std::uint64_t serial;
    bool changed;
    {
      std::lock_guard lock(control_->mu);
      auto& st = control_->st;
      if (st.closed || !st.list_listener) return;
      listener = st.list_listener;
      serial = st.list_listener_serial;
      changed = st.list_listener_changed;
      st.list_listener_changed = false;
    }
    if (!changed && last_list_ && since(now, last_poll_) <= kListEvery) return;
    auto listed = backend_->list_cameras();
    CameraList result = listed ? CameraList(std::move(listed).value()) : CameraList(listed.error());
    std::lock_guard lock(control_->mu);
    auto& st = control_->st;
    if (st.closed || st.list_listener_serial != serial) return;
    const bool differs = !same_list(last_list_, result);
    if (differs || changed) (*listener)(result);
    if (differs) st.wake = true;
    last_list_ = std::move(result);
    last_poll_ = now;
  }

  CameraRequest request_;
  CameraDemand demand_;
  bool capturing_ = false;
  std::optional<std::uint64_t> last_start_;
  std::unique_ptr<CameraBackend> backend_;
  std::shared_ptr<ControlShared> control_;
  std::shared_ptr<PipelineShared> shared_;
  std::uint64_t acked_demand_ = 0;
  std::optional<CameraList> last_list_;
  std::uint64_t last_poll_ = 0;
};

}  // namespace

void camera_pipeline_main(const CameraBackendFactory& factory,
                          std::shared_ptr<ControlShared> control, WakeChannel& wake,
                          std::shared_ptr<MonotonicClock> clock, const PipelineConfig& config) {
  auto backend = factory();
  if (!backend) {
    std::lock_guard lock(control->mu);
    if (control->st.closed) return;
    control->st.closed = true;
    control->stop_delivering();
    control->store_and_publish(status_of(backend.error()));
    return;
  }
  {
    std::lock_guard lock(control->mu);
    if (control->st.closed) return;
  }
  Pipeline pipeline(config, std::move(backend).value(), std::move(control), std::move(clock));
  pipeline.run(wake);
}

}  // namespace qev::media::impl
