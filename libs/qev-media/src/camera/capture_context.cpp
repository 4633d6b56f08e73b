// The sinks of one capture: frames are watched, paced, reduced and passed on;
// notices move the status.
#include <algorithm>
#include <cmath>

#include "camera_pipeline.hpp"

namespace qev::media::impl {

// Takes the frames and notices of one capture and turns them into status changes, preview frames
// and paced, downscaled frames for the owner. on_frame, on_notice and finish take capture_mu first
// and state_mu inside it, and release state_mu before calling the control. A context whose
// generation no longer matches the shared one belongs to an earlier capture, and its calls are
// ignored. Live states go out through publish_live, endings through finish.
std::pair<std::uint32_t, std::uint32_t> delivery_size(std::uint32_t w, std::uint32_t h,
                                                      double max_downscale) {
  const double limit = std::max(max_downscale, 1.0);
  // The divisor stops where a side would fall below 160 or 120. For 1280x720 with a limit of 8,
  // by_w is 8 and by_h is 6, so the result is 213x120; a side already smaller gives 1 and prevents
  // any reduction.
  const double by_w = double(w) / std::max(1.0, double(std::min(w, 160u)));
  const double by_h = double(h) / std::max(1.0, double(std::min(h, 120u)));
  const double s = std::max(1.0, std::min({limit, by_w, by_h}));
  auto side = [&](std::uint32_t v) {
    const double r = std::round(double(v) / s);
    return std::max<std::uint32_t>(1, std::uint32_t(std::clamp(r, 0.0, 4294967295.0)));
  };
  return {side(w), side(h)};
}

void CaptureContext::on_frame(FrameImage f) {
  auto& s = *shared;
  std::lock_guard capture(s.capture_mu);
  const std::uint64_t now = s.clock->now();
  const std::uint32_t w = f.width(), h = f.height();
  bool changed = false, send = false;
  double max_downscale = 1;
  {
    std::lock_guard state(s.state_mu);
    if (generation != s.generation || !s.status.running_or_live()) return;
    s.last_activity = now;
    // The first frame moves Running to Live; later a new size counts as a change too.
    if (s.status.kind == CameraStatusKind::Running || s.status.width != w || s.status.height != h) {
      s.status = CameraStatus::live(w, h);
      changed = true;
    }
    if (s.sending) {
      const double ready = pace_readiness(s.pace, s.fps, now);
      pace_deliver(s.pace, ready, now);
      send = ready >= kPaceThreshold;
    }
    max_downscale = s.max_downscale;
  }
  auto& control = *s.control;
  if (changed) publish_live(CameraStatus::live(w, h));
  // Comes before the send check, so the preview gets frames at full size even while sending is off
  // or the pace holds them back.
  if (s.has_preview()) control.forward_preview_frame(f);
  if (!send) return;

  std::lock_guard scratch(s.scratch_mu);
  const auto [ow, oh] = delivery_size(w, h, max_downscale);
  // Just an I420 frame of unchanged size can be handed on without a copy; other layouts go through
  // the scaler even at the same size, so that the output is I420.
  if (ow == w && oh == h && f.layout() == PixelLayout::I420) {
    control.forward_frame(std::move(f));
    return;
  }
  auto packed = to_packed_i420(f);
  auto planes = plane_layout(f, packed ? &*packed : nullptr);
  if (!planes) return;
  std::vector<std::uint8_t> out(packed_i420_size(ow, oh), 0);
  Scaler::scale_i420(*planes, SourceRect{0, 0, double(w), double(h)}, ow, oh, out, s.scratch);
  auto image = FrameImage::make(ow, oh, PixelLayout::I420, ow, f.captured_at(), std::move(out));
  if (image) control.forward_frame(std::move(image).value());
}

void CaptureContext::on_notice(const CameraNotice& n) {
  auto& s = *shared;
  if (const auto* live = std::get_if<notice::Live>(&n)) {
    std::lock_guard capture(s.capture_mu);
    bool changed = false;
    {
      std::lock_guard state(s.state_mu);
      if (generation != s.generation) return;
      s.last_activity = s.clock->now();
      // A live notice and the frame after it carry the same size: whichever arrives first
      // publishes, and the other finds nothing changed.
      if (s.status.kind == CameraStatusKind::Running ||
          (s.status.kind == CameraStatusKind::Live &&
           (s.status.width != live->width || s.status.height != live->height))) {
        s.status = CameraStatus::live(live->width, live->height);
        changed = true;
      }
    }
    if (changed) publish_live(CameraStatus::live(live->width, live->height));
    return;
  }
  if (std::holds_alternative<notice::Lost>(n)) {
    finish(CameraStatus::of(CameraStatusKind::Disconnected));
  } else if (const auto* failed = std::get_if<notice::Failed>(&n)) {
    finish(CameraStatus{CameraStatusKind::Failed, failed->text, 0, 0});
  } else if (std::holds_alternative<notice::BackgroundUnavailable>(n)) {
    finish(CameraStatus::of(CameraStatusKind::BackgroundFailed));
  } else if (std::holds_alternative<notice::BackgroundFailed>(n)) {
    // The capture goes on without a picture; the control's flag tells the
    // owner why (a new style or a new capture clears it).
    std::lock_guard state(s.state_mu);
    if (generation == s.generation) s.background_failed = true;
  }
}

// Expects capture_mu held and state_mu free. While the camera is not known yet, the status is kept
// back and live_held records that.
void CaptureContext::publish_live(const CameraStatus& st) {
  auto& s = *shared;
  {
    std::lock_guard state(s.state_mu);
    if (generation != s.generation) return;
    if (!s.camera_known) {
      s.live_held = true;
      return;
    }
  }
  if (s.has_preview()) s.control->set_preview_delivering(true);
  s.control->publish_status(st);
}

void CaptureContext::finish(const CameraStatus& st) {
  auto& s = *shared;
  std::lock_guard capture(s.capture_mu);
  {
    std::lock_guard state(s.state_mu);
    // The first ending wins: once the status has left Running or Live, a later loss or failure
    // does not overwrite it.
    if (generation != s.generation || !s.status.running_or_live()) return;
    s.status = st;
    s.sending = false;
    s.capture_failed = true;
  }
  // Delivery is switched off before the status goes out, so an owner reacting to the status
  // already finds the flags down.
  if (s.has_preview()) s.control->set_preview_delivering(false);
  s.control->set_delivering(false);
  s.control->publish_status(st);
}

}  // namespace qev::media::impl
