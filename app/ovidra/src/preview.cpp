/*
 * Validates preview sizes, turns pulled packets into replies and owns the camera pipeline, hub
 * subscription and recorder of a capture. A worker must be started before a subscription can be
 * made, and a subscription must exist before a frame can be pulled. One mutex guards this state;
 * stopping sets a flag that refuses further workers, and releasing moves everything out under the
 * mutex and waits for it to end outside. A failed audio stop is remembered and reported by each
 * later release.
 */
#include "qev/app/ovidra/preview.hpp"

#include <limits>
#include <utility>

#include "qev/media/frame_packet.hpp"

namespace qev::app::ovidra {

using tavro::support::err;

Outcome check_preview_limits(std::uint32_t width, std::uint32_t height,
                             std::optional<std::uint32_t> fps) {
  if (width < 1 || width > kPreviewMaxEdge || height < 1 || height > kPreviewMaxEdge)
    return err(std::string(kPreviewEdgeText));
  // Widened before multiplying, as the product of two 32-bit edges may not fit in 32 bits.
  if (std::uint64_t{width} * height > kPreviewMaxArea) return err(std::string(kPreviewAreaText));
  // An absent rate skips this test, which is how a resize uses the function.
  if (fps && (*fps < 1 || *fps > kPreviewMaxFps)) return err(std::string(kPreviewFpsText));
  return {};
}

// Rounds down to whole milliseconds and saturates instead of wrapping. For 2.5 s, seconds is 2 and
// rest is 500,000,000, so 2000 + 500 gives 2500; 1,999,999 ns gives 1. Zero and negative waits
// give 0.
std::uint64_t retry_after_ms(std::chrono::nanoseconds wait) {
  if (wait.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(wait.count());
  const std::uint64_t seconds = ns / 1'000'000'000, rest = ns % 1'000'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > kMax / 1000) return kMax;
  const std::uint64_t whole = seconds * 1000, part = rest / 1'000'000;
  return whole > kMax - part ? kMax : whole + part;
}

// Joins the three numbers into the role's name, so 3, 7 and 42 give "3:7:42". The colons keep 1
// and 23 apart from 12 and 3.
media::FrameRole preview_source(std::uint64_t call_generation, std::uint64_t owner_generation,
                                std::uint64_t session_id) {
  return media::FrameRole{media::FrameKind::OvidraPreview, std::to_string(call_generation) + ":" +
                                                               std::to_string(owner_generation) +
                                                               ":" + std::to_string(session_id)};
}

tavro::support::Result<forms::OvidraPreviewStatus, std::string> preview_status(
    std::uint64_t session_id, media::PullOutcome outcome) {
  switch (outcome.kind) {
    case media::PullKind::Packet: {
      auto& bytes = outcome.packet.bytes;
      // Must precede the subtraction below, which is unsigned and would wrap for a packet shorter
      // than its header.
      if (bytes.size() < media::kPacketHeaderSize) return err(std::string(kPreviewInvalid));
      const auto& h = outcome.packet.header;
      const std::uint64_t pixels = bytes.size() - media::kPacketHeaderSize;
      // Accepts exactly four bytes a pixel: a 480 by 360 frame needs 691,200 bytes after the
      // header, and one byte more or less is refused.
      if (h.format != media::PacketFormat::Rgba || pixels != std::uint64_t{h.width} * h.height * 4)
        return err(std::string(kPreviewBadFormat));
      forms::PreviewFrame frame{session_id, h.width, h.height, {}};
      frame.rgba.assign(bytes.begin() + media::kPacketHeaderSize, bytes.end());
      return forms::OvidraPreviewStatus{std::move(frame)};
    }
    case media::PullKind::NotReady:
      // A missing retry time stays missing; it is not turned into a wait of 0.
      return forms::OvidraPreviewStatus{forms::PreviewPending{
          session_id,
          outcome.retry ? std::optional(retry_after_ms(*outcome.retry)) : std::nullopt}};
    // A timed-out pull is answered like an idle one.
    case media::PullKind::Idle:
    case media::PullKind::TimedOut:
      break;
  }
  return forms::OvidraPreviewStatus{forms::PreviewIdle{session_id}};
}

// Releases whatever is still held, so destruction can block until the recorder and the pipeline
// have ended. The result has no receiver here and is dropped.
OvidraDevices::~OvidraDevices() {
  (void)release_devices();
}

Outcome OvidraDevices::start_worker(std::shared_ptr<media::FrameHub> hub, media::FrameRole source,
                                    std::optional<std::string> camera,
                                    media::CameraBackendFactory open) {
  std::unique_ptr<media::CameraControl> old;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    // signal_stop sets this flag under the same mutex, so once a stop has been signalled no new
    // pipeline can slip in behind it.
    if (stopped_) return err(std::string(kCaptureCancelled));
    media::CameraOutputs out;
    // The callbacks own the hub and a copy of the role, so they do not depend on this object or on
    // the later moves from hub and source.
    out.frame_sink = [hub, source](media::FrameImage image) {
      hub->publish(source, std::move(image));
    };
    out.on_delivering = [hub, source](bool live) { hub->set_live(source, live); };
    out.on_status = [](const media::CameraStatus&) {};
    media::PipelineConfig config;
    config.request = {std::move(camera), 480, 360, 0, 20};
    config.max_downscale = 3.0;
    config.delivery_fps = 20;
    std::unique_ptr<media::CameraControl> control;
    try {
      control = std::make_unique<media::CameraControl>(std::move(open), std::move(out), 0,
                                                       media::make_steady_clock(), config);
    } catch (const std::exception&) {
      return err(std::string(kCameraWorkerUnavailable));
    }
    // A false return alone is not a refusal; the status must also show a failure or Off.
    if (!control->set_demand({true, false, true, false}, 0)) {
      const auto status = control->status();
      if (status.failure() || status.kind == media::CameraStatusKind::Off) {
        // The refused control goes into old so that it is joined after the mutex is released. An
        // earlier pipeline and worker stay in place.
        control->shutdown();
        old = std::move(control);
        refused = true;
      }
    }
    if (!refused) {
      old = std::exchange(pipeline_, std::move(control));
      // A new worker starts without a subscription, so after a restart the caller has to subscribe
      // again before pulling.
      worker_ = Worker{std::move(source), false, 0, std::move(hub)};
    }
  }
  if (old) old->close_and_join();  // outside the slot's lock
  if (refused) return err(std::string(kPreviewWorkerUnavailable));
  return {};
}

bool OvidraDevices::has_worker() const {
  std::lock_guard lock(mu_);
  return worker_.has_value();
}

// The owner and fps take effect on the first call; once subscribed, a call changes the size alone.
Outcome OvidraDevices::subscribe_or_resize(const std::string& owner, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t fps) {
  std::lock_guard lock(mu_);
  if (!worker_) return err(std::string(kPreviewUnavailable));
  if (worker_->subscribed) {
    if (!worker_->hub->resize(worker_->subscription, width, height))
      return err(std::string(kPreviewExpired));
    return {};
  }
  auto id = worker_->hub->subscribe({owner, worker_->source, width, height, fps});
  if (!id) return err(std::string(kPreviewNotOpened));
  worker_->subscription = id.value();
  worker_->subscribed = true;
  return {};
}

Outcome OvidraDevices::resize(std::uint32_t width, std::uint32_t height) {
  std::lock_guard lock(mu_);
  if (!worker_) return err(std::string(kPreviewUnavailable));
  if (!worker_->subscribed) return err(std::string(kPreviewNotSubscribed));
  if (!worker_->hub->resize(worker_->subscription, width, height))
    return err(std::string(kPreviewExpired));
  return {};
}

tavro::support::Result<media::PullOutcome, std::string> OvidraDevices::pull() {
  std::lock_guard lock(mu_);
  if (!worker_) return err(std::string(kPreviewUnavailable));
  if (!worker_->subscribed) return err(std::string(kPreviewNotSubscribed));
  auto pulled = worker_->hub->pull(worker_->subscription, media::PacketFormat::Rgba);
  if (!pulled) return err(std::string(kPreviewExpired));
  return std::move(pulled).value();
}

void OvidraDevices::set_recorder(std::shared_ptr<RecorderHandle> recorder) {
  std::lock_guard lock(mu_);
  recorder_ = std::move(recorder);
}

void OvidraDevices::note_audio_failure() {
  std::lock_guard lock(mu_);
  audio_failed_ = true;
}

bool OvidraDevices::audio_failed() const {
  std::lock_guard lock(mu_);
  return audio_failed_;
}

bool OvidraDevices::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

// Asks both devices to stop without waiting or giving anything up, so it can be repeated;
// release_devices does the waiting.
void OvidraDevices::signal_stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (recorder_) recorder_->raise_stop();
  if (pipeline_) pipeline_->shutdown();
}

std::optional<std::string> OvidraDevices::release_devices() {
  // Serialises whole releases, and is taken before mu_. A second caller waits, finds the members
  // empty and can then report just the remembered audio failure.
  std::lock_guard release(release_mu_);
  signal_stop();
  std::shared_ptr<RecorderHandle> recorder;
  std::unique_ptr<media::CameraControl> pipeline;
  std::optional<Worker> worker;
  {
    std::lock_guard lock(mu_);
    recorder = std::exchange(recorder_, nullptr);
    pipeline = std::exchange(pipeline_, nullptr);
    worker = std::exchange(worker_, std::nullopt);
  }
  std::optional<std::string> result;
  if (recorder) {
    // A recorder set between signal_stop and the exchange has not been told to stop yet, so the
    // stop is raised again before the wait.
    recorder->raise_stop();
    // note_audio_failure takes mu_, so that mutex must not be held at this point.
    if (recorder->wait_failed()) note_audio_failure();
  }
  if (pipeline) {
    pipeline->shutdown();
    try {
      pipeline->close_and_join();
    } catch (const std::exception&) {
      result = std::string(kPreviewUnsafeStop);
    }
  }
  if (worker) {
    // Follows the join, so that the pipeline's own delivery callback does not mark the source live
    // again.
    worker->hub->set_live(worker->source, false);
    if (worker->subscribed) worker->hub->unsubscribe(worker->subscription);
  }
  std::lock_guard lock(mu_);
  // The audio failure replaces a preview failure, since one text is returned.
  if (audio_failed_) result = std::string(kAudioUnsafeStop);
  return result;
}

}  // namespace qev::app::ovidra
