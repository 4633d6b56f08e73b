// The camera control: the owner's side of one camera pipeline.
#include "qev/media/camera_control.hpp"

#include <pthread.h>

#include "qev/log/log.hpp"

#include "camera_pipeline.hpp"
#include "control_shared.hpp"
#include "tavro/support/thread_name.hpp"

namespace qev::media {
namespace impl {

// The owner's calls change the shared state under its lock, report the visible effect through the
// outputs at once and then wake the pipeline thread, which picks the new demand up by itself.
// Frames and reports from the pipeline go back through the same lock and are checked against the
// current state, so results for an outdated request are held back. Serial numbers tell a newer
// demand or device selection from the one the pipeline has seen. Once the pipeline has ended, the
// wake channel refuses and this send gives false.
bool WakeChannel::send() {
  {
    std::lock_guard lock(mu);
    if (receiver_gone) return false;
    token = true;
  }
  cv.notify_one();
  return true;
}

void WakeChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  // The token remembers a send that came before the wait, which then returns at once. Several
  // sends before one wait count as a single wakeup.
  cv.wait_for(lock, limit, [&] { return token; });
  token = false;
}

void WakeChannel::close_receiver() {
  std::lock_guard lock(mu);
  receiver_gone = true;
}

// Call with `mu` held. Each output is told only if its state really changes, so a second call in a
// row reports nothing.
void ControlShared::stop_delivering() {
  if (st.active_device) {
    st.active_device.reset();
    outputs.on_status(st.status_or_off());
  }
  if (st.delivering) {
    st.delivering = false;
    outputs.on_delivering(false);
  }
  if (st.preview_delivering) {
    st.preview_delivering = false;
    if (outputs.preview) outputs.preview->on(false);
  }
}

// Call with `mu` held. Unlike publish_status it does not ask whether the pipeline is up to date,
// because the owner's own changes take effect at once.
void ControlShared::store_and_publish(const CameraStatus& s) {
  st.status = s;
  outputs.on_status(s);
}

void ControlShared::forward_frame(FrameImage f) {
  // The sink runs under the lock, so once a call that stopped delivery has returned, no further
  // frame is handed out. A slow sink holds up the owner's calls.
  std::lock_guard lock(mu);
  if (st.passes() && st.delivering) outputs.frame_sink(std::move(f));
}

void ControlShared::set_delivering(bool on) {
  std::lock_guard lock(mu);
  const bool v = on && st.passes();
  if (v == st.delivering) return;
  st.delivering = v;
  outputs.on_delivering(v);
}

void ControlShared::forward_preview_frame(FrameImage f) {
  std::lock_guard lock(mu);
  if (st.passes() && st.preview_delivering && outputs.preview) outputs.preview->frame(std::move(f));
}

void ControlShared::set_preview_delivering(bool on) {
  std::lock_guard lock(mu);
  // The preview can be switched on only while the main output is delivering; switching off is not
  // tied to that.
  const bool v = on && st.passes() && st.delivering;
  if (v == st.preview_delivering) return;
  st.preview_delivering = v;
  if (outputs.preview) outputs.preview->on(v);
}

void ControlShared::publish_status(const CameraStatus& s) {
  std::lock_guard lock(mu);
  if (st.closed) return;
  // A pipeline still busy with an older request must not report over a newer one.
  if (!st.passes() && s.kind != CameraStatusKind::Off && s.kind != CameraStatusKind::Starting)
    return;
  st.status = s;
  if (!s.running_or_live()) st.active_device.reset();
  outputs.on_status(s);
}

std::optional<TakenDemand> ControlShared::take_demand(std::uint64_t selection_serial) {
  std::lock_guard lock(mu);
  // A selection newer than the caller's gives nothing, so the pipeline can't apply a demand to a
  // device that has been replaced.
  if (st.closed || st.device_serial != selection_serial) return std::nullopt;
  st.demand_seen = st.demand_serial;
  st.device_seen = selection_serial;
  return TakenDemand{st.demand_serial, st.style, st.demand};
}

}  // namespace impl

CameraOutputs::Preview hub_preview(std::shared_ptr<HubSink> sink) {
  return {[sink](FrameImage f) { sink->publish(std::move(f)); },
          [sink](bool on) { sink->set_live(on); }};
}

CameraControl::CameraControl(CameraBackendFactory factory, CameraOutputs outputs,
                             std::uint32_t style, std::shared_ptr<MonotonicClock> clock,
                             PipelineConfig config)
    : shared_(std::make_shared<impl::ControlShared>()),
      wake_(std::make_shared<impl::WakeChannel>()) {
  shared_->outputs = std::move(outputs);
  shared_->st.style = style;
  // Both outputs hear "off" before the thread exists, so this can't arrive after a report from the
  // pipeline.
  shared_->outputs.on_delivering(false);
  if (shared_->outputs.preview) shared_->outputs.preview->on(false);
  if (!clock) clock = make_steady_clock();
  // The thread has its own references to the shared state and the wake channel and does not touch
  // the control object itself.
  thread_ = std::thread([factory = std::move(factory), shared = shared_, wake = wake_,
                         clock = std::move(clock), config = std::move(config)] {
    tavro::support::name_this_thread("qev-camera-pipe");
    try {
      impl::camera_pipeline_main(factory, shared, *wake, clock, config);
    } catch (const std::exception& e) {
      // The owner learns of it when notifying the pipeline gives false.
      QEV_ERROR("qev_media::camera").text("error", e.what()).msg("camera pipeline failed");
    }
    wake->close_receiver();
  });
}

CameraControl::~CameraControl() {
  close_and_join();
}

bool CameraControl::notify() {
  return wake_->send();
}

bool CameraControl::set_demand(CameraDemand d, std::uint32_t g) {
  {
    std::lock_guard lock(shared_->mu);
    auto& st = shared_->st;
    if (st.closed) return false;
    if (g == st.style) {
      // Within one style only the step from active to inactive raises the serial. From serial 5,
      // switching off gives 6 and switching on again stays at 6; a new style then gives 7,
      // whatever the demand.
      if (st.demand.active() && !d.active()) ++st.demand_serial;
      st.demand = d;
      if (!d.active()) shared_->stop_delivering();
    } else {
      ++st.demand_serial;
      st.demand = d;
      st.style = g;
      st.settled = false;
      shared_->stop_delivering();
      shared_->store_and_publish(
          CameraStatus::of(d.wanted ? CameraStatusKind::Starting : CameraStatusKind::Off));
    }
  }
  return notify();
}

bool CameraControl::set_demand_flags(CameraDemand d) {
  std::uint32_t style;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->st.closed) return false;
    // The style is copied out and the lock released first, because set_demand takes the same lock.
    style = shared_->st.style;
  }
  return set_demand(d, style);
}

bool CameraControl::select_device(std::optional<std::string> id, SelectionReply reply) {
  {
    std::lock_guard lock(shared_->mu);
    auto& st = shared_->st;
    if (st.closed) return false;
    ++st.device_serial;
    // A request that the pipeline has not taken yet is replaced together with its reply. The
    // raised serial also makes take_demand refuse the older selection.
    st.device_request = impl::DeviceRequest{std::move(id), std::move(reply), st.device_serial};
    shared_->stop_delivering();
    shared_->store_and_publish(
        CameraStatus::of(st.demand.wanted ? CameraStatusKind::Starting : CameraStatusKind::Off));
  }
  return notify();
}

bool CameraControl::set_list_listener(CameraListListener listener) {
  {
    std::lock_guard lock(shared_->mu);
    auto& st = shared_->st;
    if (st.closed) return false;
    st.list_listener = std::move(listener);
    ++st.list_listener_serial;
    st.list_listener_changed = true;
  }
  return notify();
}

bool CameraControl::wake() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->st.closed) return false;
    shared_->st.wake = true;
  }
  return notify();
}

std::optional<CameraDevice> CameraControl::active_device() const {
  std::lock_guard lock(shared_->mu);
  const auto& st = shared_->st;
  if (!st.passes() || !st.delivering) return std::nullopt;
  return st.active_device;
}

CameraStatus CameraControl::status() const {
  std::lock_guard lock(shared_->mu);
  return shared_->st.status_or_off();
}

bool CameraControl::background_unavailable() const {
  std::lock_guard lock(shared_->mu);
  return !shared_->st.closed && shared_->st.settled;
}

void CameraControl::shutdown() {
  {
    std::lock_guard lock(shared_->mu);
    auto& st = shared_->st;
    if (st.closed) return;
    // Set first, so that reports from the still running pipeline are dropped and the Off below
    // stays the last status. A second shutdown returns above without reporting anything.
    st.closed = true;
    st.device_request.reset();
    st.list_listener.reset();
    shared_->stop_delivering();
    shared_->store_and_publish(CameraStatus::of(CameraStatusKind::Off));
  }
  notify();
}

void CameraControl::close_and_join() {
  shutdown();
  if (thread_.joinable()) thread_.join();
}

void StopFlag::raise() {
  std::uint8_t s = state.load();
  // 0 becomes 2 and 1 becomes 3, while 2 and 3 stay, so the low bit still tells whether it was
  // running. A failed exchange reloads `s` and the test is made again.
  while (s < 2 && !state.compare_exchange_weak(s, std::uint8_t(s + 2))) {
  }
  {
    std::lock_guard lock(mu);
    ++wakeups;
  }
  cv.notify_all();
}

}  // namespace qev::media
