// Sample handling of one capture.
#include "sample_handling.hpp"

#include <exception>

#include "qev/log/log.hpp"
#include "qev/media/camera_convert.hpp"

namespace qev::media::impl {

// Turns the samples of one device into frames and notices. on_sample checks the reader state,
// paces, converts and announces a new size, then deliver sends the frame, through the effect if a
// style is set. A lost or failed device latches failed_ and later samples are ignored; a failed
// background does not, so reading goes on without pictures.
SampleHandler::SampleHandler(FrameLayout layout, std::uint32_t fps, std::uint32_t style,
                             std::shared_ptr<MonotonicClock> clock, CameraFrameSink frame_sink,
                             CameraNoticeSink status_sink, CameraEffectFn effect)
    : layout_(layout),
      target_fps_(fps ? double(fps) : 1.0),
      style_(style),
      clock_(std::move(clock)),
      frame_sink_(std::move(frame_sink)),
      status_sink_(std::move(status_sink)),
      effect_(std::move(effect)) {}

void SampleHandler::fail(CameraNotice n) {
  failed_ = true;
  status_sink_(std::move(n));
}

bool SampleHandler::on_sample(const SampleMessage& m) {
  if (failed_) return false;
  if (m.state == SampleState::Lost) {
    fail(notice::Lost{});
    return false;
  }
  if (m.state == SampleState::Failed) {
    fail(notice::Failed{m.failure});
    return false;
  }
  if (!m.data) return true;
  // Taken over before pacing can return, since a skipped sample may be the one that carries the
  // change and later samples rely on it.
  if (m.new_layout) layout_ = *m.new_layout;

  // Pacing comes before conversion, so samples above the rate cost nothing.
  const std::uint64_t now = clock_->now();
  const double ready = pace_readiness(pace_, target_fps_, now);
  pace_.credit = ready;
  // Moves forward for a skipped sample too, but not back if the clock does.
  pace_.last_delivery = pace_.last_delivery ? std::max(*pace_.last_delivery, now) : now;
  if (ready < kPaceThreshold) return true;
  // Paid before conversion, so a damaged frame uses up its turn as well.
  pace_.credit -= 1.0;

  auto frame = convert_to_i420(*m.data, layout_, now);
  if (!frame) {
    ++dropped_;
    return true;
  }
  if (!delivered_ || frame->width() != delivered_w_ || frame->height() != delivered_h_) {
    delivered_ = true;
    delivered_w_ = frame->width();
    delivered_h_ = frame->height();
    status_sink_(notice::Live{delivered_w_, delivered_h_});
  }
  deliver(std::move(*frame));
  return true;
}

void SampleHandler::deliver(FrameImage frame) {
  if (style_ == 0) {
    frame_sink_(std::move(frame));
    return;
  }
  if (!effect_) {
    // The effect never came up: that ends the capture once, with a status.
    if (!effect_reported_) {
      effect_reported_ = true;
      status_sink_(notice::BackgroundUnavailable{});
    }
    return;
  }
  std::optional<FrameImage> composed;
  try {
    composed = effect_(frame);
  } catch (const std::exception&) {
    composed.reset();
  }
  if (composed) {
    frame_sink_(std::move(*composed));
    return;
  }
  effect_ = nullptr;
  // With the effect gone, later frames take the branch above for a missing effect; this flag keeps
  // them from sending BackgroundUnavailable, which would end the capture.
  effect_reported_ = true;
  QEV_WARN("qev_media::camera::effect").msg("camera background failed; no picture is sent");
  status_sink_(notice::BackgroundFailed{});
}

}  // namespace qev::media::impl
